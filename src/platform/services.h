// The service manager of the local computer, as the installation of the service needs
// it: create, configure, start, stop, query and remove a service by name.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace varlo::platform {

// The service does not exist.
extern const Error ErrServiceNotFound;
// A start was asked while the service already runs (Windows error 1056).
extern const Error ErrServiceAlreadyRunning;

enum class ServiceStatus { kStopped, kStartPending, kStopPending, kRunning, kOther };

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
  // The command line the service manager starts, quoted as the caller wants it.
  std::string commandLine;
  bool delayedAutoStart = true;
};

// Restart after each delay in turn (the last one for every later failure); the failure
// count goes back to zero after `resetAfter`.
struct RecoveryActions {
  std::vector<std::chrono::seconds> restartDelays;
  std::chrono::seconds resetAfter{0};
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Fails when the service manager cannot be reached (not running, no rights).
  virtual Result<void> connect() = 0;
  virtual bool exists(const std::string& name) = 0;
  virtual Result<void> create(const ServiceConfig& config) = 0;
  virtual Result<void> changeConfig(const ServiceConfig& config) = 0;
  virtual Result<void> setRecovery(const std::string& name, const RecoveryActions& actions) = 0;
  virtual Result<void> sendStop(const std::string& name) = 0;
  virtual Result<ServiceStatus> query(const std::string& name) = 0;
  virtual Result<void> start(const std::string& name) = 0;
  virtual Result<void> markForDeletion(const std::string& name) = 0;
};

// The service manager of this computer.
std::unique_ptr<ServiceManager> systemServiceManager();

// The systemd stand-in: writes the unit file "<unitDir>/<name>.service" of `config`
// (what create() does before telling systemd). The unit raises the service's
// open-file limit to kServiceFileLimit, so that its servers' connection caps (sized
// from that limit) stay generous.
inline constexpr int kServiceFileLimit = 8192;
Result<void> writeUnitFile(const std::string& unitDir, const ServiceConfig& config);

}  // namespace varlo::platform
