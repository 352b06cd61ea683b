// The Linux stand-ins of winPlatform's system-specific parts:
// - the process list is /proc (a process's name is its "comm");
// - the interactive user's session is the active graphical session of seat0 as the
//   login manager describes it (systemd-logind's session files); the client is started
//   as that user, in a session of its own, with the user's basic environment;
// - Authenticode is checked by osslsigncode, which verifies the embedded signature and
//   its chain against a certificate bundle without revocation lookups (as the Windows
//   check asks for none), and prints the signer's certificate.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "service/netsh.h"
#include "service/winplatform.h"

extern char** environ;

namespace varlo::service::os {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// A login session as the login manager records it: KEY=VALUE lines.
std::map<std::string, std::string> readSessionFile(const fs::path& p) {
  std::map<std::string, std::string> fields;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

struct GraphicalSession {
  uid_t uid = 0;
  std::string type;     // "x11" or "wayland"
  std::string display;  // X display, when the session has one
};

// findSession finds the active graphical session on the physical seat, the one the
// Windows console session stands for.
std::optional<GraphicalSession> findSession(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto f = readSessionFile(entry.path());
    if (f["ACTIVE"] != "1" || f["SEAT"] != "seat0") continue;
    if (f["TYPE"] != "x11" && f["TYPE"] != "wayland") continue;
    if (f["STATE"] == "closing") continue;
    const std::string& uidText = f["UID"];
    if (uidText.empty() || uidText.find_first_not_of("0123456789") != std::string::npos) continue;
    GraphicalSession s;
    s.uid = static_cast<uid_t>(std::stoul(uidText));
    s.type = f["TYPE"];
    s.display = f["DISPLAY"];
    return s;
  }
  return std::nullopt;
}

// Writes the whole buffer to a pipe from the child after fork (async-signal-safe).
void reportErrno(int fd, int err) {
  const char* p = reinterpret_cast<const char*>(&err);
  std::size_t left = sizeof err;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool processRunning(std::string_view name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = readFirstLine(entry.path() / "comm");
    if (comm && equalFold(*comm, name)) return true;
  }
  return false;
}

std::string appFileName() {
  return "Varlo";
}

Result<void> launchApp(const WinPlatformOptions& opts, const std::string& exe,
                       const std::string& dir) {
  auto session = findSession(opts.sessionsDir);
  if (!session) return fail(kMsgNoSession);

  // The user's account stands for the session's user token.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(session->uid, &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    return fail(
        wrap("session utilisateur : %w", rc != 0 ? errnoError(rc) : Error("utilisateur inconnu")));
  }
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  std::vector<gid_t> groups(64);
  int ngroups = static_cast<int>(groups.size());
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups) < 0) {
    groups.resize(static_cast<std::size_t>(ngroups));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  groups.resize(static_cast<std::size_t>(ngroups));

  // The user's own environment, not the service's.
  const std::string runtime = "/run/user/" + std::to_string(uid);
  std::vector<std::string> env = {
      std::string("HOME=") + pw.pw_dir,
      std::string("USER=") + pw.pw_name,
      std::string("LOGNAME=") + pw.pw_name,
      std::string("SHELL=") + (pw.pw_shell != nullptr ? pw.pw_shell : "/bin/sh"),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtime,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
      "XDG_SESSION_TYPE=" + session->type,
  };
  if (!session->display.empty()) env.push_back("DISPLAY=" + session->display);
  if (session->type == "wayland") env.push_back("WAYLAND_DISPLAY=wayland-0");

  std::vector<std::string> args = {exe, "--updated"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool switchUser = ::geteuid() == 0 && uid != 0;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errnoError(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(errnoError(err));
  }
  if (child == 0) {
    // First child: only async-signal-safe calls from here on. It starts the client in
    // a grandchild and ends at once, so the client is nobody's child to reap.
    ::close(report[0]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      reportErrno(report[1], errno);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    ::setsid();
    if (switchUser) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
          ::setuid(uid) != 0) {
        reportErrno(report[1], errno);
        ::_exit(127);
      }
    }
    if (::chdir(dir.c_str()) != 0) {
      reportErrno(report[1], errno);
      ::_exit(127);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    ::execve(argv[0], argv.data(), envp.data());
    reportErrno(report[1], errno);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return fail(wrapf(errnoError(err), "démarrage de {} : %w", exe));
  }
  return {};
}

namespace {

// osslsigncode verify on `path`: its combined output, and whether it succeeded.
platform::Output runVerify(platform::ProcessRunner& runner, const WinPlatformOptions& opts,
                           const std::string& path) {
  // No revocation lookups (nothing leaves the machine), as the Windows check asks.
  std::vector<std::string> args = {"verify", "-ignore-cdp", "-in", path};
  if (!opts.authenticodeCAFile.empty()) {
    args.insert(args.end(), {"-CAfile", opts.authenticodeCAFile});
  }
  platform::ProcessOptions popts;
  popts.capture = platform::Capture::kCombined;
  return runLimited(runner, opts.osslsigncode, args, popts, opts.signatureCheckLimit);
}

// The reason osslsigncode gives for a refusal, else the run's own error.
Error refusalReason(const platform::Output& out) {
  std::istringstream lines(out.stdOut);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = trimSpace(line);
    if (l.starts_with("Error: ")) return Error(std::string(l.substr(7)));
    if (l == "No signature found") return Error("aucune signature");
    if (l.find("MISMATCH") != std::string_view::npos)
      return Error("fichier modifié après signature");
  }
  if (out.error) return *out.error;
  return Error("vérification refusée");
}

}  // namespace

Result<void> verifySignature(platform::ProcessRunner& runner, const WinPlatformOptions& opts,
                             const std::string& path) {
  platform::Output out = runVerify(runner, opts, path);
  if (!out.status && out.error) {
    // The program did not run to its end: missing, or killed at the limit.
    return fail(wrap("osslsigncode : %w", *out.error));
  }
  if (out.ok()) return {};
  return fail(refusalReason(out));
}

Result<std::string> signerName(platform::ProcessRunner& runner, const WinPlatformOptions& opts,
                               const std::string& path) {
  platform::Output out = runVerify(runner, opts, path);
  if (!out.status && out.error) return fail(wrap("osslsigncode : %w", *out.error));
  auto subject = osslsigncodeSigner(out.stdOut);
  if (!subject) return fail("certificat du signataire absent");
  std::string name = simpleDisplayName(*subject);
  if (name.empty()) return fail("certificat sans nom");
  return name;
}

}  // namespace varlo::service::os
