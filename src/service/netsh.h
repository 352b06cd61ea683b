// The netsh runner shared by the firewall operations (the file server's rule and the
// TightVNC rule): netsh.exe of the system folder, started hidden with its arguments
// one by one, its output collected for the error message.
//
// Thread-safe: each call starts its own process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/processes.h"

namespace varlo::service {

// The longest a netsh run may take before it is killed and counted as failed. netsh
// answers in about a second; a hung run must not hold up the update pass.
inline constexpr std::chrono::seconds kNetshLimit{120};

// netsh runs %SystemRoot%\System32\netsh.exe with `args`, each passed as one
// argument. It fails with "netsh: %v: %s" (the run's error, such as "exit status 1",
// and the trimmed combined output) when the program cannot be started, ends with a
// non-zero exit code, or runs longer than `limit`.
Result<void> netsh(platform::ProcessRunner& runner, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = kNetshLimit);

// runLimited starts `path` and waits at most `limit` for its end, killing it then
// (the run's error is then ErrTimeout); the outputs are kept in every case. The
// limit is the process wait's own, so no deadline timer is involved.
platform::Output runLimited(platform::ProcessRunner& runner, const std::string& path,
                            const std::vector<std::string>& args,
                            const platform::ProcessOptions& opts, Duration limit);

// The same with the system's process runner, in the form the installation takes.
Result<void> netsh(const std::vector<std::string>& args);

}  // namespace varlo::service
