// The portable parts of processes: status texts, run on top of start, and Windows
// command-line quoting.
#include "platform/processes.h"

#include <fmt/format.h>

namespace varlo::platform {

const Error ErrDetached("processus détaché");

namespace {

// Signal names as Go prints them ("signal: killed"), by Linux signal number.
constexpr std::string_view kSignalNames[] = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string out;
  // The table covers 0 to 31: signal 9 gives "killed", while 42 is printed as a number.
  if (signal > 0 && signal < static_cast<int>(std::size(kSignalNames))) {
    out = fmt::format("signal: {}", kSignalNames[signal]);
  } else {
    out = fmt::format("signal: {}", signal);
  }
  if (coreDumped) out += " (core dumped)";
  return out;
}

Result<void> ExitStatus::check() const {
  if (success()) return {};
  return fail(text());
}

Result<void> Output::check() const {
  if (error) return fail(*error);
  return {};
}

Output runWith(ProcessRunner& runner, const Context& ctx, const std::string& path,
               const std::vector<std::string>& args, const ProcessOptions& opts,
               std::optional<Duration> limit) {
  Output out;
  // Refused before the start, so that no program is left running that nobody can wait for.
  if (opts.detached) {
    out.error = wrapf(ErrDetached, "{} : %w", path);
    return out;
  }
  auto proc = runner.start(path, args, opts);
  if (!proc) {
    out.error = proc.error();
    return out;
  }
  auto status = (*proc)->wait(ctx, WaitOptions{.limit = limit, .killOnTimeout = true});
  // Collected before the wait's result is tested, so a program killed by the limit or by ctx still
  // reports what it printed.
  out.stdOut = (*proc)->output();
  out.stdErr = (*proc)->errorOutput();
  out.truncated = (*proc)->truncated();
  if (!status) {
    out.error = status.error();
    return out;
  }
  // Set only here: a status without a value means the start or the wait failed, while a non-zero
  // exit has both a status and an error.
  out.status = *status;
  if (!status->success()) out.error = Error(status->text());
  return out;
}

Result<std::unique_ptr<Process>> startProcess(const std::string& path,
                                              const std::vector<std::string>& args,
                                              const ProcessOptions& opts) {
  return systemRunner().start(path, args, opts);
}

Output run(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
           const ProcessOptions& opts) {
  return systemRunner().run(ctx, path, args, opts);
}

std::string quoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool hasBlank = arg.find_first_of(" \t") != std::string_view::npos;
  bool hasSpecial = arg.find_first_of("\"\\") != std::string_view::npos;
  // An argument with backslashes but no blank or quote goes through the loop and comes out
  // unchanged.
  if (!hasBlank && !hasSpecial) return std::string(arg);
  std::string out;
  if (hasBlank) out += '"';
  // Length of the run of backslashes just before the current character. They are already in out
  // when a quote comes, so adding slashes + 1 doubles them and escapes the quote: a\"b has a run
  // of 1, gets two more, and becomes a\\\"b.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') {
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(slashes + 1, '\\');
      }
      slashes = 0;
    }
    out += c;
  }
  if (hasBlank) {
    // Backslashes before the closing quote are doubled too.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

// C:\a b\x.exe with the arguments -f and an empty one gives "C:\a b\x.exe" -f "". The empty
// argument keeps its place because it is written as two quotes.
std::string windowsCommandLine(std::string_view path, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArg(path);
  for (const auto& a : args) {
    line += ' ';
    line += quoteWindowsArg(a);
  }
  return line;
}

}  // namespace varlo::platform
