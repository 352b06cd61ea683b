// What the updater needs of the operating system, as one interface. The portable
// implementation (winPlatform) is written on the registry, process and service
// facilities; tests give a fake.
#pragma once

#include <string>

#include "base/error.h"

namespace varlo::service {

class Platform {
 public:
  virtual ~Platform() = default;
  // Whether a process of the desktop client runs.
  virtual bool AppRunning() = 0;
  // Gives RustDesk its server configuration.
  virtual Result<void> ApplyRustDeskConfig(const std::string& config) = 0;
  // Accepts or refuses an installer file by its signature and signer.
  virtual Result<void> CheckSignature(const std::string& path, const std::string& publisher) = 0;
  // Sets up the TightVNC server with a new password.
  virtual Result<void> ConfigureVNC(const std::string& password) = 0;
  // Whether this edition has a Remote Desktop host.
  virtual bool HasRDPHost() = 0;
  // The installed version of a component, or empty.
  virtual std::string InstalledVersion(const std::string& name) = 0;
  // Starts the desktop client in the interactive user's session.
  virtual Result<void> LaunchApp() = 0;
  // Runs a component's installer silently.
  virtual Result<void> RunInstaller(const std::string& name, const std::string& path) = 0;
  // RustDesk's ID of this PC.
  virtual Result<std::string> RustDeskID() = 0;
  // Sets RustDesk's permanent password.
  virtual Result<void> SetRustDeskPassword(const std::string& password) = 0;
};

}  // namespace varlo::service
