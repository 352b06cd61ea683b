// A ProcessRunner that starts nothing: it records every start (program, arguments,
// options) and answers with what the test scripted, so tests of the logic above the
// processes (installers, netsh, rustdesk) check exact command lines without running
// Windows programs.
//
// Thread-safe. The reply function runs without the runner's lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace varlo::testsupport {

class RecordingRunner : public platform::ProcessRunner {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
    platform::ProcessOptions opts;
  };

  // How a recorded program behaves.
  struct Reply {
    std::optional<Error> startError;  // the start fails with this
    platform::ExitStatus status;      // how it ends (exit code 0 by default)
    std::string stdOut;               // what it prints on each stream
    std::string stdErr;
    // It runs until killed: waits end with ErrTimeout after their limit (or
    // with the context's error), and kill() ends it with "signal: killed".
    bool neverEnds = false;
  };

  // The reply to each start; unset: exit code 0 and no output.
  std::function<Reply(const Call&)> reply;

  std::vector<Call> calls() const;
  void clearCalls();

  Result<std::unique_ptr<platform::Process>> start(
      const std::string& path, const std::vector<std::string>& args,
      const platform::ProcessOptions& opts = {}) override;
  platform::Output run(const Context& ctx, const std::string& path,
                       const std::vector<std::string>& args,
                       const platform::ProcessOptions& opts = {}) override;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
  int nextPid_ = 1000;       // guarded by mu_
};

}  // namespace varlo::testsupport
