// An in-memory stand-in for service::Platform, for tests of the updater and the
// remote-control tool steps: installed versions, the Remote Desktop host and the
// client's process are plain settings; every call is recorded, and the operations
// that can fail answer through a programmable function (success by default).
//
// Thread-safe: the updater calls it from its pass, the status requests and the
// relaunch task at once. The programmable functions run without the fake's lock, so
// they may call the fake's setters (an installer that "installs" its version).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/platform.h"

namespace varlo::testsupport {

class FakePlatform : public service::Platform {
 public:
  // One recorded call: the operation's name and its arguments.
  struct Call {
    std::string op;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  // Settings.
  void setInstalled(const std::string& name, const std::string& version);
  void setHasRDPHost(bool has);
  void setAppRunning(bool running);

  // Programmable results; an empty function means success. Set them before the
  // code under test runs.
  std::function<Result<void>(const std::string& name, const std::string& path)> runInstaller;
  std::function<Result<void>(const std::string& path, const std::string& publisher)> checkSignature;
  std::function<Result<void>()> launchApp;
  std::function<Result<void>(const std::string& config)> applyRustDeskConfig;
  std::function<Result<void>(const std::string& password)> configureVNC;
  std::function<Result<std::string>()> rustDeskID;  // default: "123456789"
  std::function<Result<void>(const std::string& password)> setRustDeskPassword;

  // Every call so far, in order; and those of one operation.
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& op) const;
  int count(const std::string& op) const;
  void clearCalls();

  bool AppRunning() override;
  Result<void> ApplyRustDeskConfig(const std::string& config) override;
  Result<void> CheckSignature(const std::string& path, const std::string& publisher) override;
  Result<void> ConfigureVNC(const std::string& password) override;
  bool HasRDPHost() override;
  std::string InstalledVersion(const std::string& name) override;
  Result<void> LaunchApp() override;
  Result<void> RunInstaller(const std::string& name, const std::string& path) override;
  Result<std::string> RustDeskID() override;
  Result<void> SetRustDeskPassword(const std::string& password) override;

 private:
  void record(std::string op, std::vector<std::string> args = {});

  mutable std::mutex mu_;
  std::map<std::string, std::string> installed_;  // guarded by mu_
  bool hasRDPHost_ = true;                        // guarded by mu_
  bool appRunning_ = false;                       // guarded by mu_
  std::vector<Call> calls_;                       // guarded by mu_
};

}  // namespace varlo::testsupport
