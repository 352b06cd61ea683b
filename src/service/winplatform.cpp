/*
 * Carries out the work on installed components: finding versions, checking signatures, running
 * installers, and setting up RustDesk and TightVNC. winPlatform reaches the system through the
 * registry, process runner and service manager it holds by reference, so these must outlive it.
 * RunInstaller takes its command line from installerCommand, while the RustDesk methods look up
 * the executable again on each call. Checking a signature and running an installer are separate
 * steps, and neither calls the other. Most failures travel back as a Result, but InstalledVersion
 * and HasRDPHost turn them into a default answer.
 */
#include "service/winplatform.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "platform/paths.h"
#include "service/catalogue.h"
#include "service/install.h"
#include "service/netsh.h"
#include "service/tools.h"

namespace varlo::service {

namespace {

namespace fs = std::filesystem;
using platform::RegView;

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// readString reads a string value; a missing or non-text value reads as empty.
std::string readString(platform::RegistryKey& key, std::string_view name) {
  auto v = key.getString(name);
  return v ? *v : std::string();
}

// The TightVNC settings of type REG_DWORD.
struct DwordSetting {
  const char* name;
  std::uint32_t value;
};
// ConfigureVNC writes these before the passwords. RfbPort must stay equal to the localport of the
// firewall rule added there, or the rule opens the wrong port.
constexpr DwordSetting kVNCDwords[] = {
    {"UseVncAuthentication", 1},     {"AcceptRfbConnections", 1}, {"RfbPort", 5900},
    {"AcceptHttpConnections", 0},    {"AllowLoopback", 0},        {"LoopbackOnly", 0},
    {"UseControlAuthentication", 1}, {"RemoveWallpaper", 1},
};

Result<void> setObfuscated(platform::RegistryKey& key, std::string_view name,
                           std::string_view password) {
  // The conversion runs before the write, so a password it rejects leaves the stored value as it
  // was.
  auto bytes = vncObfuscate(password);
  if (!bytes) return fail(bytes.error());
  return key.setBinary(name, std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

}  // namespace

// Only the last path element counts, with either slash as separator: "C:\a.b\setup" gives "" and
// "x.tar.gz" gives ".gz".
std::string pathExtension(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(base.substr(dot));
}

std::optional<std::string> osslsigncodeSigner(std::string_view report) {
  auto section = report.find("Signer's certificate:");
  if (section == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kSubject = "Subject:";
  // The search starts at the signer heading, so a subject printed earlier in the report is not
  // picked up.
  auto at = report.find(kSubject, section);
  if (at == std::string_view::npos) return std::nullopt;
  auto end = report.find('\n', at);
  // The length runs from after the label to the line end. With the label at 100 and the newline at
  // 130, it takes 22 characters from 108. Without a newline the rest of the report is taken.
  std::string_view raw = trimSpace(report.substr(
      at + kSubject.size(),
      end == std::string_view::npos ? std::string_view::npos : end - at - kSubject.size()));
  // Bytes outside printable ASCII come as "\xHH".
  std::string subject;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The bound i + 3 guarantees that both hex digits exist. "\xC3" becomes the single byte 0xC3,
    // and i += 3 plus the loop's own step passes all four characters. An incomplete escape is
    // copied unchanged.
    if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 3]))) {
      subject += static_cast<char>(std::stoi(std::string(raw.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      subject += raw[i];
    }
  }
  return subject;
}

std::string simpleDisplayName(std::string_view subject) {
  // "/A=v/B=w": a "/" starts a new attribute only when a name and "=" follow, so a "/"
  // inside a value stays in it.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::size_t i = 0;
  // An attribute name must start with a letter and go on with letters, digits or dots up to the
  // "=". In "/O=A/B/CN=x" the slash before B fails this test because another slash follows the
  // name, not "=".
  auto attributeAt = [&](std::size_t pos) -> std::size_t {  // position of "=" or npos
    if (pos >= subject.size() || subject[pos] != '/') return std::string_view::npos;
    std::size_t j = pos + 1;
    if (j >= subject.size() || !std::isalpha(static_cast<unsigned char>(subject[j]))) {
      return std::string_view::npos;
    }
    while (j < subject.size() &&
           (std::isalnum(static_cast<unsigned char>(subject[j])) || subject[j] == '.')) {
      ++j;
    }
    return j < subject.size() && subject[j] == '=' ? j : std::string_view::npos;
  };
  while (i < subject.size()) {
    std::size_t eq = attributeAt(i);
    if (eq == std::string_view::npos) break;
    // Moves on to the next real attribute or the end. For "/O=A/B/CN=x", eq is 2 and next stops at
    // 6, so the value is the 3 characters "A/B".
    std::size_t next = eq + 1;
    while (next < subject.size() && attributeAt(next) == std::string_view::npos) ++next;
    attrs.emplace_back(std::string(subject.substr(i + 1, eq - i - 1)),
                       std::string(subject.substr(eq + 1, next - eq - 1)));
    i = next;
  }
  // The outer loop ranks the names, so CN wins wherever it stands in the subject. An empty value
  // is passed over: "/O=Example/CN=" gives "Example".
  for (std::string_view wanted : {"CN", "OU", "O", "emailAddress"}) {
    for (const auto& [name, value] : attrs) {
      if (name == wanted && !value.empty()) return value;
    }
  }
  return {};
}

Result<std::string> rustdeskExe() {
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    auto p = platform::envPath(var, {"RustDesk", "rustdesk.exe"});
    if (p && exists(*p)) return *p;
  }
  return fail(kMsgRustDeskMissing);
}

Result<InstallerCommand> installerCommand(const std::string& name, const std::string& path) {
  InstallerCommand cmd;
  // TightVNC goes through msiexec whatever its file is called. Any other .msi, in upper or lower
  // case, gets just the four common arguments and returns before the name table below.
  if (name == "tightvnc" || toLowerAscii(pathExtension(path)) == ".msi") {
    auto msiexec = platform::systemRootPath("System32", "msiexec.exe");
    if (!msiexec) return fail(msiexec.error());
    cmd.program = *msiexec;
    cmd.args = {"/i", path, "/qn", "/norestart"};
    if (name == "tightvnc") {
      // Both passwords are told to nobody: the viewing password the portal knows is
      // set by the next rotation, due at once after a first installation.
      auto viewing = vncPassword();
      if (!viewing) return fail(viewing.error());
      auto control = vncPassword();
      if (!control) return fail(control.error());
      // SET_x=1 tells the installer to write a setting and VALUE_OF_x carries its value, so
      // SET_ACCEPTHTTPCONNECTIONS=1 with value 0 turns HTTP off. The installer's own firewall
      // exception stays off because ConfigureVNC adds a rule limited to the VPN range.
      cmd.args.insert(cmd.args.end(),
                      {
                          "ADDLOCAL=Server",
                          "SERVER_REGISTER_AS_SERVICE=1",
                          "SERVER_ADD_FIREWALL_EXCEPTION=0",
                          "SERVER_ALLOW_SAS=1",
                          "SET_USEVNCAUTHENTICATION=1",
                          "VALUE_OF_USEVNCAUTHENTICATION=1",
                          "SET_PASSWORD=1",
                          "VALUE_OF_PASSWORD=" + *viewing,
                          "SET_USECONTROLAUTHENTICATION=1",
                          "VALUE_OF_USECONTROLAUTHENTICATION=1",
                          "SET_CONTROLPASSWORD=1",
                          "VALUE_OF_CONTROLPASSWORD=" + *control,
                          "SET_ACCEPTHTTPCONNECTIONS=1",
                          "VALUE_OF_ACCEPTHTTPCONNECTIONS=0",
                          "SET_IPACCESSCONTROL=1",
                          std::string("VALUE_OF_IPACCESSCONTROL=") + kVNCIpAccessControl,
                      });
    }
    return cmd;
  }
  // RunInstaller compares program with path to recognise a directly started installer and add the
  // execute permission.
  cmd.program = path;
  if (name == "netbird") {
    cmd.args = {"/S"};
  } else if (name == "rustdesk") {
    cmd.args = {"--silent-install"};
  } else if (name == "varlo") {
    cmd.args = {"/S"};
    cmd.detached = true;
  } else {
    return fail(kMsgUnknownComponent);
  }
  return cmd;
}

winPlatform::winPlatform(platform::Registry& registry, platform::ProcessRunner& runner,
                         platform::ServiceManager& services, WinPlatformOptions options)
    : registry_(registry), runner_(runner), services_(services), opts_(std::move(options)) {}

Result<std::string> winPlatform::serviceDir() const {
  if (!opts_.dir.empty()) return opts_.dir;
  return platform::executableDir();
}

bool winPlatform::AppRunning() {
  return os::processRunning(opts_.appProcessName);
}

std::string winPlatform::InstalledVersion(const std::string& name) {
  std::string_view display = displayNames(name);
  // This return is needed because every string starts with an empty prefix, so an unknown
  // component would otherwise match the first entry that has a version.
  if (display.empty()) return {};
  std::string wanted = toLowerAscii(display);
  // The 64-bit view is searched first, and the first entry whose name begins with the wanted text
  // and has a version wins. Keys that cannot be opened or listed are skipped, so "" can mean
  // either not installed or not readable.
  for (RegView view : {RegView::k64, RegView::k32}) {
    auto root = registry_.openKey(view, kUninstallKey);
    if (!root) continue;
    auto subkeys = (*root)->subkeyNames();
    if (!subkeys) continue;
    for (const std::string& sub : *subkeys) {
      auto key = registry_.openKey(view, std::string(kUninstallKey) + "\\" + sub);
      if (!key) continue;
      std::string displayName = readString(**key, "DisplayName");
      std::string version = readString(**key, "DisplayVersion");
      if (toLowerAscii(displayName).starts_with(wanted) && !version.empty()) return version;
    }
  }
  return {};
}

// Home editions, whose EditionID begins with "Core", have no Remote Desktop host. A missing key or
// value answers true, so only a positively recognised Home edition is excluded.
bool winPlatform::HasRDPHost() {
  auto key = registry_.openKey(RegView::k64, kEditionKey);
  if (!key) return true;
  return !toLowerAscii(readString(**key, "EditionID")).starts_with("core");
}

Result<void> winPlatform::CheckSignature(const std::string& path, const std::string& publisher) {
  // An empty publisher skips the whole check, including the signature itself.
  if (publisher.empty()) return {};
  // The signature is verified before the name is read, so the comparison below works on the
  // certificate of a file that passed.
  if (auto r = os::verifySignature(runner_, opts_, path); !r) {
    return fail(wrap("signature invalide : %w", r.error()));
  }
  auto signer = os::signerName(runner_, opts_, path);
  if (!signer) return fail(wrap("signataire illisible : %w", signer.error()));
  // The publisher may be any part of the signer's name, ignoring ASCII case: "example" accepts
  // "Example GmbH".
  if (toLowerAscii(*signer).find(toLowerAscii(publisher)) != std::string::npos) return {};
  return fail(errorf("signé par {}, attendu {}", quote(*signer), quote(publisher)));
}

Result<void> winPlatform::RunInstaller(const std::string& name, const std::string& path) {
  auto cmd = installerCommand(name, path);
  if (!cmd) return fail(cmd.error());
  if (cmd->program == path) {
    // A downloaded installer is a plain file until it is made executable (Linux); on
    // Windows this changes nothing. A failure shows when the start fails.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, ec);
  }
  platform::ProcessOptions popts;
  // Success here means only that the process started; its exit status is never seen.
  if (cmd->detached) {
    popts.detached = true;
    auto proc = runner_.start(cmd->program, cmd->args, popts);
    if (!proc) return fail(proc.error());
    return {};
  }
  popts.hidden = true;
  auto proc = runner_.start(cmd->program, cmd->args, popts);
  if (!proc) return fail(proc.error());
  // Starts as success and stays so when the wait times out. Another wait error or a bad exit
  // status replaces it.
  Result<void> result;
  // The false leaves the installer running at the limit, whereas ApplyRustDeskConfig passes true
  // to have its process killed.
  auto status = (*proc)->wait(Context(), platform::WaitOptions{opts_.installerLimit, false});
  if (!status) {
    // Past the limit the pass carries on; the installer goes on by itself.
    if (!isError(status.error(), ErrTimeout)) result = fail(status.error());
  } else {
    result = status->check();
  }
  // The pause also follows a timeout, since that counts as success, but not a failed installation.
  if (name == "rustdesk" && result) std::this_thread::sleep_for(opts_.rustdeskInstallPause);
  return result;
}

Result<void> winPlatform::LaunchApp() {
  auto dir = serviceDir();
  if (!dir) return fail(dir.error());
  std::string exe = platform::joinPath(*dir, {os::appFileName()});
  return os::launchApp(opts_, exe, *dir);
}

Result<void> winPlatform::ApplyRustDeskConfig(const std::string& config) {
  auto exe = rustdeskExe();
  if (!exe) return fail(exe.error());
  platform::ProcessOptions popts;
  popts.hidden = true;
  auto proc = runner_.start(*exe, {"--config", config}, popts);
  if (!proc) return fail(proc.error());
  auto status = (*proc)->wait(Context(), platform::WaitOptions{opts_.rustdeskRunLimit, true});
  if (!status) {
    // Still running at the limit: killed, and counted as applied.
    if (isError(status.error(), ErrTimeout)) return {};
    return fail(status.error());
  }
  return status->check();
}

Result<std::string> winPlatform::rustdeskCLI(const std::vector<std::string>& args) {
  auto exe = rustdeskExe();
  if (!exe) return fail(exe.error());
  platform::ProcessOptions popts;
  popts.hidden = true;
  // Standard error is kept apart so that its messages cannot end up in the returned text, such as
  // the ID.
  popts.capture = platform::Capture::kSeparate;
  platform::Output out = runLimited(runner_, *exe, args, popts, opts_.rustdeskRunLimit);
  if (!out.ok()) return fail(*out.error);
  return std::string(trimSpace(out.stdOut));
}

Result<std::string> winPlatform::RustDeskID() {
  return rustdeskCLI({"--get-id"});
}

Result<void> winPlatform::SetRustDeskPassword(const std::string& password) {
  auto out = rustdeskCLI({"--password", password});
  if (!out) return fail(out.error());
  // A clean exit is not enough: without "Done" in the output, in exactly this spelling, the call
  // fails and the output becomes the error text.
  if (out->find("Done") == std::string::npos) return fail(errorf("rustdesk : {}", *out));
  return {};
}

// Settings are written first, then the firewall rule, and the service is restarted last so that it
// starts with the new values. A failure midway leaves the earlier steps in place, and a further
// call writes them all again.
Result<void> winPlatform::ConfigureVNC(const std::string& password) {
  auto key = registry_.createKey(RegView::k64, kTightVNCKey);
  if (!key) return fail(wrap("registre TightVNC : %w", key.error()));
  for (const DwordSetting& s : kVNCDwords) {
    if (auto r = (*key)->setDword(s.name, s.value); !r) return r;
  }
  if (auto r = (*key)->setString("IpAccessControl", kVNCIpAccessControl); !r) return r;
  if (auto r = setObfuscated(**key, "Password", password); !r) return r;
  // A fresh control password is drawn on each call and is neither returned nor logged here, so the
  // previous one stops matching the stored value.
  auto control = vncPassword();
  if (!control) return fail(control.error());
  if (auto r = setObfuscated(**key, "ControlPassword", *control); !r) return r;
  // Closes the registry key before the slower firewall and service steps.
  key->reset();

  auto tvnserver = platform::programFilesPath("TightVNC", "tvnserver.exe");
  if (!tvnserver) return fail(tvnserver.error());
  // Deletion and addition share this name. Since netsh accepts several rules of the same name,
  // adding without deleting would pile up copies on repeated calls.
  const std::string rule = std::string("name=") + kVNCRuleName;
  // There may be no such rule yet: the deletion's outcome does not matter.
  (void)netsh(runner_, {"advfirewall", "firewall", "delete", "rule", rule});
  if (auto r =
          netsh(runner_, {"advfirewall", "firewall", "add", "rule", rule, "dir=in", "action=allow",
                          "protocol=TCP", "localport=5900", "remoteip=100.64.0.0/10",
                          "program=" + *tvnserver, "profile=any", "enable=yes"});
      !r) {
    return r;
  }

  if (auto r = services_.connect(); !r) return r;
  if (!services_.exists(kTightVNCService)) {
    return fail(wrap("service TightVNC introuvable : %w", platform::ErrServiceNotFound));
  }
  // If the state cannot be read, the stop is skipped and the start is tried directly.
  auto state = services_.query(kTightVNCService);
  if (state && *state != platform::ServiceStatus::kStopped) {
    (void)services_.sendStop(kTightVNCService);  // the wait below tells the outcome
    // With the default options this waits up to 15000 ms and looks every 500 ms. The start below
    // is attempted whatever the wait found, and its result is what the caller receives.
    waitStopped(services_, kTightVNCService,
                std::chrono::duration_cast<std::chrono::milliseconds>(opts_.serviceStopLimit),
                std::chrono::duration_cast<std::chrono::milliseconds>(opts_.serviceStopPoll));
  }
  return services_.start(kTightVNCService);
}

}  // namespace varlo::service
