/*
 * Writes timestamped lines to one destination shared by the whole process, either a C stream or a
 * callback. A line is built before the mutex is taken and delivered under it, so lines from
 * several threads do not mix. Changing the destination takes the same mutex and first drops the
 * previous file and callback.
 */
#include "base/log.h"

#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace varlo::log {
namespace {

struct State {
  std::mutex mu;
  std::FILE* out = stderr;
  std::FILE* owned = nullptr;  // a log file we opened
  std::function<void(std::string_view)> sink;

  // Call with mu held. `out` is not reset here and may still point at the closed file, so a caller
  // must install a new destination before it unlocks.
  void release() {
    if (owned) std::fclose(owned);
    owned = nullptr;
    sink = nullptr;
  }
};

State& state() {
  // Leaked on purpose so that threads still logging during exit find it alive.
  static State* s = new State();
  return *s;
}

}  // namespace

std::string timePrefix(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void line(std::string_view message) {
  std::string text = timePrefix(std::time(nullptr));
  text.append(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The sink runs with the mutex held, so it must not log: std::mutex is not recursive.
  if (s.sink) {
    s.sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), s.out);
  std::fflush(s.out);
}

void toStderr() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.release();
  s.out = stderr;
}

void toStdout() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.release();
  s.out = stdout;
}

Result<void> toFile(const std::string& path, unsigned long long cutAbove) {
  std::error_code ec;
  bool cut = false;
  if (cutAbove > 0) {
    auto size = std::filesystem::file_size(path, ec);
    // A size that cannot be read, as for a missing file, means append. With cutAbove 1000, a file
    // of 1000 bytes is kept and one of 1001 is cut.
    cut = !ec && size > cutAbove;
  }
  // Binary: the same bytes on every system (no "\r\n" written on Windows).
  std::FILE* f = std::fopen(path.c_str(), cut ? "wb" : "ab");
  if (!f) return fail(wrapf(errnoError(errno), "ouverture de {} : %w", path));
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.release();
  s.owned = f;
  s.out = f;
  return {};
}

void toSink(std::function<void(std::string_view)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.release();
  s.sink = std::move(sink);
}

}  // namespace varlo::log
