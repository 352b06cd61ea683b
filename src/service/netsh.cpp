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
  auto [ctx, cancel] = withTimeout(Context(), limit);
  platform::Output out = runner.run(ctx, *exe, args, opts);
  cancel();
  if (out.ok()) return {};
  return fail(wrapf(*out.error, "netsh: %w: {}", trimSpace(out.stdOut)));
}

Result<void> netsh(const std::vector<std::string>& args) {
  return netsh(platform::systemRunner(), args);
}

}  // namespace varlo::service
