// The process-wide logger: "YYYY/MM/DD HH:MM:SS message", local time, one line per
// call, to the program's log file, standard error or standard output.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace varlo::log {

// Writes one line (a newline is added unless the message ends with one).
void line(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Where lines go. The default is standard error.
void toStderr();
void toStdout();
// Appends to `path` (created when missing). When the file is larger than
// `cutAbove` bytes it is emptied first (0: never). Lines keep going to the
// previous output when the file cannot be opened.
Result<void> toFile(const std::string& path, unsigned long long cutAbove = 0);
// Hands every formatted line (with its time prefix and newline) to `sink`; tests use
// this to read what was logged.
void toSink(std::function<void(std::string_view)> sink);

// The time prefix of a line for the given moment ("2026/12/14 05:49:22 ").
std::string timePrefix(std::time_t t);

// A log function with a fixed prefix: Logger files("files: "); files("up on {}", a).
class Logger {
 public:
  explicit Logger(std::string prefix = {}) : prefix_(std::move(prefix)) {}
  template <typename... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    line(prefix_ + fmt::format(f, std::forward<Args>(args)...));
  }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

}  // namespace varlo::log
