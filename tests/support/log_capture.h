// Captures the lines the process-wide logger writes while it lives, without their time
// prefix ("YYYY/MM/DD HH:MM:SS ") and newline; the logger goes back to standard error
// when it is destroyed.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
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

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace varlo::testsupport
