// Installation and removal of the service, and the file server's firewall rule.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/services.h"

namespace varlo::service {

inline constexpr const char* kDisplayName = "Service Varlo";
inline constexpr const char* kDescription =
    "Installe et met à jour NetBird, RustDesk et l'app Varlo aux versions validées dans le "
    "portail Varlo.";
inline constexpr const char* kFilesRuleName = "Varlo - partage de fichiers";
inline constexpr int kFilesPort = 47812;

// Runs netsh with the given arguments.
using NetshFn = std::function<Result<void>(const std::vector<std::string>&)>;

struct InstallTiming {
  std::chrono::milliseconds stopLimit{15'000};  // wait for a running service to stop
  std::chrono::milliseconds statusPoll{500};    // between two state queries
  int startAttempts = 10;
  std::chrono::milliseconds startRetry{3'000};  // after each failed start
  std::chrono::milliseconds uninstallPause{2'000};
};

// The command line of the service: the path, in double quotes when `always` is set or
// when it holds a blank or a tab.
std::string quotedPath(const std::string& exe, bool always);

// Waits until the service reports stopped, a query fails, or `limit` passes.
void waitStopped(platform::ServiceManager& scm, const std::string& name,
                 std::chrono::milliseconds limit, std::chrono::milliseconds poll);

// Creates or updates the service for `exe`, sets its recovery and starts it.
Result<void> installService(platform::ServiceManager& scm, const std::string& exe,
                            const InstallTiming& timing = {});

// Stops and removes the service and the file server's firewall rule; nothing to do
// when it is not installed.
Result<void> uninstallService(platform::ServiceManager& scm, const NetshFn& netsh,
                              const InstallTiming& timing = {});

// (Re)creates the file server's firewall rule for `exe`: VPN addresses only.
Result<void> allowFilesFirewall(const std::string& exe, const NetshFn& netsh);

}  // namespace varlo::service
