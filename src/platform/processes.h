// Processes: starting outside programs (installers, netsh.exe, rustdesk.exe) with an
// argument list and no shell, waiting for them with a time limit, collecting what
// they print, and killing them.
//
// Process and ProcessRunner are interfaces: the logic above takes a ProcessRunner
// (systemRunner() by default) so tests can record the starts instead. On Linux
// processes are started with posix_spawn.
//
// Thread-safety: one thread waits on a Process at a time; kill() may be called from
// any thread meanwhile. The runners may be used from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace varlo::platform {

// What becomes of the program's standard output and standard error. Streams that
// are not captured are discarded; standard input is always empty.
enum class Capture {
  kNone,      // both discarded
  kCombined,  // both into one text, in the order written
  kSeparate,  // each into its own text
};

// The most kept of each captured stream; the rest is read and dropped.
inline constexpr std::size_t kDefaultOutputCap = 4 << 20;

struct ProcessOptions {
  // Without a window. Windows only; recorded and without effect elsewhere.
  bool hidden = false;
  // Not waited for and not stopped with the starting program: on Linux the program
  // gets a session of its own. A detached process cannot be waited for, killed or
  // captured; it is reaped in the background.
  bool detached = false;
  // The program's current folder; empty: the caller's.
  std::string workDir = {};
  // Variables added to the inherited environment, replacing those of the same name.
  std::vector<std::pair<std::string, std::string>> env = {};
  Capture capture = Capture::kNone;
  std::size_t outputCap = kDefaultOutputCap;
};

// How a program ended.
struct ExitStatus {
  int code = 0;    // the exit code, when signal is 0
  int signal = 0;  // the signal that ended it, or 0
  bool coreDumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)",
  // "signal: 42" for a signal without a name; "exit status 0" on success.
  std::string text() const;
  // No error on success, else an error whose text is text().
  Result<void> check() const;
  bool operator==(const ExitStatus&) const = default;
};

// A wait, kill or capture asked of a detached process.
extern const Error ErrDetached;

struct WaitOptions {
  // The longest wait; none: until the program ends or the context is done.
  std::optional<Duration> limit;
  // When the wait ends before the program (limit or context), kill it and reap it
  // before returning. Otherwise it is left running, for the caller to decide.
  bool killOnTimeout = false;
};

class Process {
 public:
  // Dropping a process that still runs leaves it running (it is reaped in the
  // background); its captured output is no longer read.
  virtual ~Process() = default;

  virtual int pid() const = 0;

  // wait waits for the program's end, reading its captured output meanwhile (so a
  // program printing more than a pipe holds never blocks). Fails with
  // ErrTimeout when opts.limit passes first, with the context's error when ctx
  // ends first; either way the program is left running unless opts.killOnTimeout.
  // A non-zero exit is not a failure here: see ExitStatus::check. Once the program
  // has ended, further calls return the same status at once.
  virtual Result<ExitStatus> wait(const Context& ctx, WaitOptions opts = {}) = 0;
  Result<ExitStatus> wait(Duration limit, bool killOnTimeout = false) {
    return wait(Context(), WaitOptions{limit, killOnTimeout});
  }

  // kill ends the program at once (SIGKILL on Linux). Killing a program that has
  // already been reaped does nothing.
  virtual Result<void> kill() = 0;

  // The status once a wait has seen the end, else nullopt.
  virtual std::optional<ExitStatus> exitStatus() const = 0;

  // What was captured so far: standard output (both streams with
  // Capture::kCombined), standard error (Capture::kSeparate), and whether a stream
  // passed the cap. Read them after wait returns.
  virtual const std::string& output() const = 0;
  virtual const std::string& errorOutput() const = 0;
  virtual bool truncated() const = 0;
};

// The result of run: the outputs, and an error unless the program ran and exited
// with code 0. The outputs are kept in every case, so a caller can report what a
// failing program printed ("netsh: exit status 1: <output>").
struct Output {
  std::optional<ExitStatus> status;  // set when the program ran to its end
  std::string stdOut;                // both streams with Capture::kCombined
  std::string stdErr;                // with Capture::kSeparate
  bool truncated = false;
  // nullopt: exit code 0. Otherwise the start failure, the context's error (the
  // program was killed), or "exit status N" / "signal: ..." from the status.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  Result<void> check() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // start starts `path` with `args` (not counting the program itself). A path
  // without "/" is looked up in PATH. Fails when the program cannot be started.
  virtual Result<std::unique_ptr<Process>> start(const std::string& path,
                                                 const std::vector<std::string>& args,
                                                 const ProcessOptions& opts = {}) = 0;

  // run starts the program and waits for its end; the end of ctx kills it. A
  // detached process cannot be run (ErrDetached).
  virtual Output run(const Context& ctx, const std::string& path,
                     const std::vector<std::string>& args, const ProcessOptions& opts = {}) = 0;
};

// The runner that starts real processes.
ProcessRunner& systemRunner();

// Shorthands for systemRunner().start and systemRunner().run.
Result<std::unique_ptr<Process>> startProcess(const std::string& path,
                                              const std::vector<std::string>& args,
                                              const ProcessOptions& opts = {});
Output run(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
           const ProcessOptions& opts = {});

// runWith implements ProcessRunner::run on top of `runner`'s start: start, wait with
// killOnTimeout (until ctx ends, or at most `limit` when given), collect. For runners
// that only need to provide start.
Output runWith(ProcessRunner& runner, const Context& ctx, const std::string& path,
               const std::vector<std::string>& args, const ProcessOptions& opts,
               std::optional<Duration> limit = std::nullopt);

// quoteWindowsArg quotes one argument for a Windows command line the way the C
// runtime splits it again: unchanged unless it is empty or holds a blank, a tab, a
// double quote or a backslash; in double quotes when it holds a blank or a tab;
// backslashes doubled before a double quote, which is escaped.
std::string quoteWindowsArg(std::string_view arg);

// windowsCommandLine joins the program and its arguments, each quoted, with blanks.
std::string windowsCommandLine(std::string_view path, const std::vector<std::string>& args);

}  // namespace varlo::platform
