/*
 * Installs, updates and removes the service through the service manager, and manages its inbound
 * firewall rule through netsh. Installing over an existing service stops it, rewrites its
 * configuration and starts it again. Steps whose result is discarded are best effort, while a
 * failed connect, create or configuration change ends the installation with its error.
 */
#include "service/install.h"

#include <thread>

#include <fmt/format.h>

#include "service/service_manager.h"

namespace varlo::service {

namespace {

platform::ServiceConfig serviceConfig(const std::string& exe, bool alwaysQuote) {
  platform::ServiceConfig c;
  c.name = kServiceName;
  c.displayName = kDisplayName;
  c.description = kDescription;
  c.commandLine = quotedPath(exe, alwaysQuote);
  c.delayedAutoStart = true;
  return c;
}

// The name is the only criterion, so every rule bearing it is deleted.
const std::string kDeleteRuleArgs[] = {"advfirewall", "firewall", "delete", "rule",
                                       std::string("name=") + kFilesRuleName};

}  // namespace

std::string quotedPath(const std::string& exe, bool always) {
  if (!always && exe.find_first_of(" \t") == std::string::npos) return exe;
  return "\"" + exe + "\"";
}

void waitStopped(platform::ServiceManager& scm, const std::string& name,
                 std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto end = std::chrono::steady_clock::now() + limit;
  // By default this makes about 30 queries, one per 500 ms over 15 s. The caller is not told
  // whether the service stopped or time ran out.
  while (std::chrono::steady_clock::now() < end) {
    auto st = scm.query(name);
    if (!st || *st == platform::ServiceStatus::kStopped) return;
    std::this_thread::sleep_for(poll);
  }
}

Result<void> installService(platform::ServiceManager& scm, const std::string& exe,
                            const InstallTiming& timing) {
  if (auto r = scm.connect(); !r) return r;
  if (!scm.exists(kServiceName)) {
    if (auto r = scm.create(serviceConfig(exe, false)); !r) return r;
  } else {
    (void)scm.sendStop(kServiceName);
    waitStopped(scm, kServiceName, timing.stopLimit, timing.statusPoll);
    if (auto r = scm.changeConfig(serviceConfig(exe, true)); !r) return r;
  }
  using std::chrono::seconds;
  (void)scm.setRecovery(kServiceName, {{seconds(10), seconds(60), seconds(300)}, seconds(86400)});

  Result<void> last;
  for (int attempt = 0; attempt < timing.startAttempts; ++attempt) {
    last = scm.start(kServiceName);
    // A service already running counts as started. By default ten failures cost 30 s of pauses,
    // the one after the last attempt included.
    if (last || isError(last.error(), platform::ErrServiceAlreadyRunning)) return {};
    std::this_thread::sleep_for(timing.startRetry);
  }
  return last;
}

Result<void> uninstallService(platform::ServiceManager& scm, const NetshFn& netsh,
                              const InstallTiming& timing) {
  if (auto r = scm.connect(); !r) return r;
  if (!scm.exists(kServiceName)) return {};
  (void)scm.sendStop(kServiceName);
  // A fixed pause: removal goes on whether or not the service has stopped.
  std::this_thread::sleep_for(timing.uninstallPause);
  (void)netsh({std::begin(kDeleteRuleArgs), std::end(kDeleteRuleArgs)});
  return scm.markForDeletion(kServiceName);
}

Result<void> allowFilesFirewall(const std::string& exe, const NetshFn& netsh) {
  (void)netsh({std::begin(kDeleteRuleArgs), std::end(kDeleteRuleArgs)});
  // netsh adds a second rule rather than replacing one of the same name, hence the deletion first.
  // The /10 fixes ten bits of the remote address, so its second octet runs from 64 to 127.
  return netsh({"advfirewall", "firewall", "add", "rule", std::string("name=") + kFilesRuleName,
                "dir=in", "action=allow", "protocol=TCP", fmt::format("localport={}", kFilesPort),
                "remoteip=100.64.0.0/10", "program=" + exe, "profile=any", "enable=yes"});
}

}  // namespace varlo::service
