// Linux stand-ins: the data folder under $XDG_CONFIG_HOME (else ~/.config); the
// programs through the same environment variables as on Windows, then "rustdesk",
// "netbird" and "xfreerdp" on PATH; xdg-open for the shell's "open", a network path
// \\ADDR becoming smb://ADDR/.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "base/log.h"
#include "client/system.h"
#include "platform/paths.h"
#include "platform/processes.h"

namespace varlo::client {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The first executable `name` in the folders of PATH, or "".
std::string lookPath(std::string_view name) {
  auto path = platform::getEnv("PATH");
  if (!path) return {};
  std::string_view rest = *path;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      auto candidate = platform::joinPath(folder, {name});
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

Result<void> makeFolders(const std::string& path) {
  // Each missing folder is made owner-only; folders already there are left alone.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(wrapf(errnoError(errno), "{} : %w", part));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(wrapf(errnoError(errno), "{} : %w", path));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("{} : ce n'est pas un dossier", path));
  return {};
}

}  // namespace

Result<std::string> dataDir() {
  std::string config;
  if (auto xdg = platform::getEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    if (xdg->front() != '/') return fail("le chemin de $XDG_CONFIG_HOME est relatif");
    config = *xdg;
  } else {
    auto home = platform::getEnv("HOME");
    if (!home || home->empty()) return fail("ni $XDG_CONFIG_HOME ni $HOME ne sont définis");
    config = platform::joinPath(*home, {".config"});
  }
  auto dir = platform::joinPath(config, {"Varlo"});
  if (auto r = makeFolders(dir); !r) return fail(r.error());
  return dir;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string rustdeskPath() {
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    auto p = platform::envPath(var, {"RustDesk", "rustdesk.exe"});
    if (p && exists(*p)) return *p;
  }
  return lookPath("rustdesk");
}

std::string netbirdPath() {
  auto p = platform::programFilesPath({"NetBird", "netbird.exe"});
  if (p && exists(*p)) return *p;
  return lookPath("netbird");
}

Result<void> startDetached(const std::string& path, const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.detached = true;
  auto proc = platform::startProcess(path, args, o);
  if (!proc) return fail(proc.error());
  return {};
}

Result<void> startRDP(const std::string& address) {
  std::string program;
  if (auto mstsc = platform::systemRootPath({"System32", "mstsc.exe"})) {
    program = *mstsc;
  } else {
    program = lookPath("xfreerdp");
    if (program.empty()) return fail("xfreerdp introuvable dans PATH");
  }
  return startDetached(program, {"/v:" + address});
}

void openURL(const std::string& address) {
  std::string target = address;
  // A file manager here cannot open a Windows network path; it opens the SMB address.
  if (target.starts_with("\\\\")) {
    std::string host = target.substr(2);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    target = "smb://" + host + "/";
  }
  auto opener = lookPath("xdg-open");
  if (opener.empty()) return;
  (void)startDetached(opener, {target});
}

}  // namespace varlo::client
