/*
 * Answers the platform interface from memory: an operation records its name and arguments, then
 * reads a setting or calls its programmable function, so a call that fails is on record too.
 * record() takes and frees the mutex itself; as the mutex is not recursive, an operation must call
 * it before locking for its own answer.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <utility>

namespace varlo::testsupport {

void FakePlatform::setInstalled(const std::string& name, const std::string& version) {
  std::lock_guard lock(mu_);
  // An empty version removes the entry, in step with InstalledVersion, which gives an empty string
  // for an unknown name.
  if (version.empty()) {
    installed_.erase(name);
  } else {
    installed_[name] = version;
  }
}

void FakePlatform::setHasRDPHost(bool has) {
  std::lock_guard lock(mu_);
  hasRDPHost_ = has;
}

void FakePlatform::setAppRunning(bool running) {
  std::lock_guard lock(mu_);
  appRunning_ = running;
}

// Returns a copy, so a test can walk through it while other threads go on recording.
std::vector<FakePlatform::Call> FakePlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakePlatform::Call> FakePlatform::calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&](const Call& c) { return c.op == op; });
  return out;
}

int FakePlatform::count(const std::string& op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
}

// Forgets the calls only; settings and programmable functions stay.
void FakePlatform::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakePlatform::record(std::string op, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{std::move(op), std::move(args)});
}

bool FakePlatform::AppRunning() {
  record("AppRunning");
  // A setter on another thread may come between the record and this lock; the answer is the value
  // at this moment.
  std::lock_guard lock(mu_);
  return appRunning_;
}

Result<void> FakePlatform::ApplyRustDeskConfig(const std::string& config) {
  record("ApplyRustDeskConfig", {config});
  // Calling an empty std::function throws, hence the check; a default-made Result<void> is
  // success.
  return applyRustDeskConfig ? applyRustDeskConfig(config) : Result<void>();
}

Result<void> FakePlatform::CheckSignature(const std::string& path, const std::string& publisher) {
  record("CheckSignature", {path, publisher});
  return checkSignature ? checkSignature(path, publisher) : Result<void>();
}

Result<void> FakePlatform::ConfigureVNC(const std::string& password) {
  record("ConfigureVNC", {password});
  return configureVNC ? configureVNC(password) : Result<void>();
}

bool FakePlatform::HasRDPHost() {
  record("HasRDPHost");
  std::lock_guard lock(mu_);
  return hasRDPHost_;
}

std::string FakePlatform::InstalledVersion(const std::string& name) {
  record("InstalledVersion", {name});
  std::lock_guard lock(mu_);
  // find() rather than operator[], which would add an empty entry for an unknown name.
  auto it = installed_.find(name);
  return it == installed_.end() ? std::string() : it->second;
}

Result<void> FakePlatform::LaunchApp() {
  record("LaunchApp");
  return launchApp ? launchApp() : Result<void>();
}

Result<void> FakePlatform::RunInstaller(const std::string& name, const std::string& path) {
  record("RunInstaller", {name, path});
  // No lock is held here, so the function may call setInstalled(). Without that, the installed
  // version does not change, even on success.
  return runInstaller ? runInstaller(name, path) : Result<void>();
}

Result<std::string> FakePlatform::RustDeskID() {
  record("RustDeskID");
  return rustDeskID ? rustDeskID() : Result<std::string>("123456789");
}

Result<void> FakePlatform::SetRustDeskPassword(const std::string& password) {
  record("SetRustDeskPassword", {password});
  return setRustDeskPassword ? setRustDeskPassword(password) : Result<void>();
}

}  // namespace varlo::testsupport
