// Captures the lines the process-wide logger writes while it lives, without their time
// prefix ("YYYY/MM/DD HH:MM:SS ") and newline; the logger goes back to standard error
// when it is destroyed.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace varlo::testsupport {

class LogCapture {
 public:
  LogCapture() {
    log::toSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string l(line.substr(std::min<std::size_t>(20, line.size())));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(l);
    });
  }
  ~LogCapture() { log::toStderr(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line, each followed by a newline.
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  // The lines that start with `prefix`.
  std::vector<std::string> matching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }
  // The number of lines holding `text`.
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until a line starting with `prefix` was written, at most `limit`.
  bool waitFor(std::string_view prefix,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (matching(prefix).empty()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace varlo::testsupport
