// winPlatform: the service's Platform written once, on the registry, process and
// service-manager facilities, so the same algorithms serve Windows and the Linux
// stand-ins: the uninstall-entry search, the installer rule table, the edition test,
// the RustDesk runs and the TightVNC settings. What cannot be expressed with those
// facilities (the process list, the user's session, Authenticode) goes through the
// small per-system functions at the end of this header (winplatform_linux.cpp here).
//
// Thread-safety: winPlatform holds no changing state; its operations may run from the
// update pass, status requests and the relaunch task at once (the facilities it is
// given must allow that, as the system ones do).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "service/platform.h"

namespace varlo::service {

// An installer may run this long; then the pass carries on and the installer goes on
// by itself.
inline constexpr Duration kInstallerLimit = std::chrono::minutes(10);
// RustDesk's installer starts its own service after it ends: give it this long.
inline constexpr Duration kRustDeskInstallPause = std::chrono::seconds(5);
// Every run of rustdesk.exe with options ends within this time or is killed.
inline constexpr Duration kRustDeskRunLimit = std::chrono::seconds(30);
// The TightVNC service gets this long to stop before it is started again; its state
// is looked at every kServiceStopPoll.
inline constexpr Duration kServiceStopLimit = std::chrono::seconds(15);
inline constexpr Duration kServiceStopPoll = std::chrono::milliseconds(500);
// A signature check (Linux stand-in: one osslsigncode run) ends within this time.
inline constexpr Duration kSignatureCheckLimit = std::chrono::seconds(60);

// Registry keys, relative to HKEY_LOCAL_MACHINE.
inline constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kEditionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr const char* kTightVNCKey = "SOFTWARE\\TightVNC\\Server";

// TightVNC: the VPN range 100.64.0.0/10 allowed (action 0), every other address
// refused (action 1).
inline constexpr const char* kVNCIpAccessControl =
    "100.64.0.0-100.127.255.255:0,0.0.0.0-255.255.255.255:1";
inline constexpr const char* kVNCRuleName = "Varlo - VNC (contrôle dans le navigateur)";
inline constexpr const char* kTightVNCService = "tvnserver";

// Messages.
inline constexpr const char* kMsgRustDeskMissing = "rustdesk.exe introuvable";
inline constexpr const char* kMsgUnknownComponent = "composant inconnu";
inline constexpr const char* kMsgNoSession = "aucune session ouverte";

struct WinPlatformOptions {
  Duration installerLimit = kInstallerLimit;
  Duration rustdeskInstallPause = kRustDeskInstallPause;
  Duration rustdeskRunLimit = kRustDeskRunLimit;
  Duration serviceStopLimit = kServiceStopLimit;
  Duration serviceStopPoll = kServiceStopPoll;
  Duration signatureCheckLimit = kSignatureCheckLimit;
  // The service folder, where the client's executable lives; empty: the folder of
  // the running executable.
  std::string dir;
  // The desktop client's process name (its executable's file name on Windows),
  // compared without regard to letter case.
#ifdef _WIN32
  std::string appProcessName = "Varlo.exe";
#else
  std::string appProcessName = "Varlo";
#endif
  // Linux stand-ins only. Certificate authorities (PEM) trusted for Authenticode
  // signatures; empty: osslsigncode's default, the system's bundle.
  std::string authenticodeCAFile;
  // The osslsigncode program (looked up in PATH without a "/").
  std::string osslsigncode = "osslsigncode";
  // Where the login manager describes the open sessions.
  std::string sessionsDir = "/run/systemd/sessions";
};

class winPlatform final : public Platform {
 public:
  winPlatform(platform::Registry& registry, platform::ProcessRunner& runner,
              platform::ServiceManager& services, WinPlatformOptions options = {});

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

  // rustdeskCLI runs rustdesk.exe hidden with `args`, limited to the RustDesk run
  // limit (killed then), and gives its standard output trimmed of white space, or the
  // run's error (failure to start, non-zero exit, the kill).
  Result<std::string> rustdeskCLI(const std::vector<std::string>& args);

 private:
  Result<std::string> serviceDir() const;

  platform::Registry& registry_;
  platform::ProcessRunner& runner_;
  platform::ServiceManager& services_;
  const WinPlatformOptions opts_;
};

// rustdeskExe finds rustdesk.exe in the folder "RustDesk" of %ProgramFiles%, then of
// %ProgramFiles(x86)%; fails with "rustdesk.exe introuvable" when neither exists.
Result<std::string> rustdeskExe();

// installerProgram is the installer rule table: the program to start and its
// arguments for component `name` and the installer at `path`. TightVNC's two
// passwords are drawn here. Fails with "composant inconnu" outside the catalogue.
struct InstallerCommand {
  std::string program;
  std::vector<std::string> args;
  bool detached = false;  // the client's installer: started, never waited for
};
Result<InstallerCommand> installerCommand(const std::string& name, const std::string& path);

// pathExtension is the text from the last "." of the path's last element to its end
// ("" when that element has no ".").
std::string pathExtension(std::string_view path);

// The Authenticode stand-in's report (osslsigncode verify): the subject of the first
// certificate under "Signer's certificate:" ("/C=DE/O=Example/CN=Example"), with its
// "\xHH" escapes decoded; nullopt when the report has none.
std::optional<std::string> osslsigncodeSigner(std::string_view report);

// simpleDisplayName picks a certificate's display name from its subject in that
// one-line form, as Windows' simple display name does: the common name, else the
// organizational unit, else the organization, else the e-mail address; "" for none.
std::string simpleDisplayName(std::string_view subject);

// What differs per system, implemented in winplatform_<system>.cpp.
namespace os {

// processRunning tells whether a process named `name` runs (letter case ignored).
bool processRunning(std::string_view name);

// launchApp starts the desktop client `exe` with "--updated" in the interactive
// user's session, with `dir` as its current folder, without waiting for it. Fails
// with "aucune session ouverte" when no graphical session is open.
Result<void> launchApp(const WinPlatformOptions& opts, const std::string& exe,
                       const std::string& dir);

// appFileName is the client's executable name in the service folder.
std::string appFileName();

// verifySignature checks the file's embedded Authenticode signature and its chain.
Result<void> verifySignature(platform::ProcessRunner& runner, const WinPlatformOptions& opts,
                             const std::string& path);

// signerName reads the display name of the signer's certificate.
Result<std::string> signerName(platform::ProcessRunner& runner, const WinPlatformOptions& opts,
                               const std::string& path);

}  // namespace os

}  // namespace varlo::service
