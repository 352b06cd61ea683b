/*
 * Runs netsh.exe from the system folder and turns its outcome into a Result. The two-argument form
 * supplies the system's runner and the default limit, and both forms end in runLimited, which
 * hands the wait and its limit to platform::runWith.
 */
#include "service/netsh.h"

#include "base/text.h"
#include "platform/paths.h"

namespace varlo::service {

Result<void> netsh(platform::ProcessRunner& runner, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  auto exe = platform::systemRootPath("System32", "netsh.exe");
  if (!exe) return fail(wrapf(exe.error(), "netsh: %w: "));
  platform::ProcessOptions opts;
  opts.hidden = true;
  opts.capture = platform::Capture::kCombined;
  platform::Output out = runLimited(runner, *exe, args, opts, limit);
  // Output is dropped on success; on failure it is trimmed and appended to the run's error.
  if (out.ok()) return {};
  return fail(wrapf(*out.error, "netsh: %w: {}", trimSpace(out.stdOut)));
}

platform::Output runLimited(platform::ProcessRunner& runner, const std::string& path,
                            const std::vector<std::string>& args,
                            const platform::ProcessOptions& opts, Duration limit) {
  // The fresh Context carries no caller's cancellation, so `limit` is the bound passed here.
  return platform::runWith(runner, Context(), path, args, opts, limit);
}

Result<void> netsh(const std::vector<std::string>& args) {
  return netsh(platform::systemRunner(), args);
}

}  // namespace varlo::service
