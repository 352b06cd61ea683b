// systemd stands in for the Windows service manager: a service is a unit file
// "<name>.service" in /etc/systemd/system, driven through systemctl.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/services.h"

extern char** environ;

namespace varlo::platform {

const Error ErrServiceNotFound("le service n'existe pas");
const Error ErrServiceAlreadyRunning("le service est déjà démarré");

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnitDir = "/etc/systemd/system";

// Runs systemctl with its output discarded; the exit code, or -1 when it cannot start.
int systemctl(std::vector<std::string> args) {
  // The program name comes first, as argv[0]. It must be inserted before the pointers below are
  // taken, since inserting moves the strings.
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "systemctl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; it is repeated so that the child is reaped and status is
  // filled.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<void> systemctlOk(std::vector<std::string> args) {
  // Built before args is moved away, for the error text.
  auto what = fmt::format("systemctl {}", fmt::join(args, " "));
  int code = systemctl(std::move(args));
  if (code != 0) return fail(errorf("{} : exit status {}", what, code));
  return {};
}

fs::path unitPath(const std::string& name) {
  return fs::path(kUnitDir) / (name + ".service");
}

class SystemdManager final : public ServiceManager {
 public:
  Result<void> connect() override {
    // systemd creates this directory when it runs as the init system, so an installed but inactive
    // systemd fails here.
    if (!fs::exists("/run/systemd/system")) {
      return fail(Error("gestionnaire de services introuvable (systemd absent)"));
    }
    return {};
  }

  bool exists(const std::string& name) override { return fs::exists(unitPath(name)); }

  Result<void> create(const ServiceConfig& config) override {
    // The order matters: systemd learns of the new file through daemon-reload, and enable then
    // links it for the next boot. Nothing is started here. An existing unit file is replaced,
    // which is why changeConfig can reuse this method.
    if (auto r = writeUnitFile(kUnitDir, config); !r) return r;
    if (auto r = systemctlOk({"daemon-reload"}); !r) return r;
    return systemctlOk({"enable", config.name + ".service"});
  }

  Result<void> changeConfig(const ServiceConfig& config) override {
    if (!exists(config.name)) return fail(ErrServiceNotFound);
    return create(config);
  }

  Result<void> setRecovery(const std::string& name, const RecoveryActions& actions) override {
    // systemd restarts with one delay: the first one of the list.
    if (actions.restartDelays.empty()) return {};
    // systemd merges the files of this directory over the unit, so the recovery settings survive
    // when changeConfig rewrites the unit file.
    auto dropin = fs::path(kUnitDir) / (name + ".service.d");
    std::error_code ec;
    fs::create_directories(dropin, ec);
    if (ec) return fail(Error(ec.message()));
    std::ofstream out(dropin / "recovery.conf", std::ios::trunc);
    out << "[Unit]\nStartLimitIntervalSec=" << actions.resetAfter.count()
        << "\n\n[Service]\nRestart=on-failure\nRestartSec=" << actions.restartDelays[0].count()
        << "\n";
    if (!out) return fail(Error("écriture de la reprise impossible"));
    out.close();
    return systemctlOk({"daemon-reload"});
  }

  Result<void> sendStop(const std::string& name) override {
    // With --no-block systemctl returns once the stop is queued, so success does not mean that the
    // service has ended.
    return systemctlOk({"stop", "--no-block", name + ".service"});
  }

  Result<ServiceStatus> query(const std::string& name) override {
    if (!exists(name)) return fail(ErrServiceNotFound);
    // Only two states come out of here: exit code 0 is running, and any other code reads as
    // stopped.
    if (systemctl({"is-active", "--quiet", name + ".service"}) == 0) return ServiceStatus::kRunning;
    return ServiceStatus::kStopped;
  }

  Result<void> start(const std::string& name) override {
    // systemctl start succeeds on an active unit, so the running case has to be detected
    // beforehand.
    if (systemctl({"is-active", "--quiet", name + ".service"}) == 0) {
      return fail(ErrServiceAlreadyRunning);
    }
    return systemctlOk({"start", name + ".service"});
  }

  Result<void> markForDeletion(const std::string& name) override {
    if (!exists(name)) return fail(ErrServiceNotFound);
    // Done while the unit file still exists, because systemctl reads its [Install] section to find
    // the links to remove. The result is ignored: a unit that was not enabled can still be
    // deleted.
    systemctl({"disable", name + ".service"});
    std::error_code ec;
    fs::remove(unitPath(name), ec);
    if (ec) return fail(Error(ec.message()));
    fs::remove_all(fs::path(kUnitDir) / (name + ".service.d"), ec);
    // Comes last, so that systemd rereads its units after both the unit file and its drop-ins were
    // removed. A running process is not stopped by this.
    return systemctlOk({"daemon-reload"});
  }
};

}  // namespace

Result<void> writeUnitFile(const std::string& unitDir, const ServiceConfig& c) {
  auto path = fs::path(unitDir) / (c.name + ".service");
  // The text goes to a neighbouring file that is then renamed over the unit. Within one directory
  // the rename replaces the old file in one step, so a reader sees the old unit or the new one.
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // With Type=notify a start completes only when the main process reports itself ready to
    // systemd, so the program must send that message. KillMode=mixed sends the first stop signal
    // to the main process alone; what remains of the group is killed later. The command line is
    // written as given, so its quoting is the caller's task.
    out << "[Unit]\nDescription=" << c.displayName << " - " << c.description
        << "\nAfter=network-online.target\nWants=network-online.target\n\n"
        << "[Service]\nType=notify\nNotifyAccess=main\nExecStart=" << c.commandLine
        << "\nKillMode=mixed\nTimeoutStopSec=10\nLimitNOFILE=" << kServiceFileLimit
        << "\n\n[Install]\nWantedBy=multi-user.target\n";
    if (!out) return fail(errorf("écriture de {} impossible", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(Error(ec.message()));
  return {};
}

std::unique_ptr<ServiceManager> systemServiceManager() {
  return std::make_unique<SystemdManager>();
}

}  // namespace varlo::platform
