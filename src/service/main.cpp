// varlo-service: the service of a managed PC, its console run, and its administration
// commands. This file wires the pieces together and nothing else.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/buildinfo.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "service/agent.h"
#include "service/check.h"
#include "service/files/endpoints.h"
#include "service/files/files.h"
#include "service/host.h"
#include "service/install.h"
#include "service/netsh.h"
#include "service/network.h"
#include "service/serve.h"
#include "service/service_manager.h"
#include "service/winplatform.h"

namespace {

using namespace varlo;

constexpr const char* kUsage =
    "usage: varlo-service [install|uninstall|check [--apply]|enroll KEY|relay]";

// The failure path: "erreur : TEXT" on standard error, exit code 1.
[[noreturn]] void failExit(const Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.message().c_str());
  std::fflush(stderr);
  std::exit(1);
}

// The operating system as the updater sees it, with the facilities it stands on.
struct SystemPlatform {
  std::unique_ptr<platform::Registry> registry;
  std::unique_ptr<platform::ServiceManager> services = platform::systemServiceManager();
  std::unique_ptr<service::winPlatform> plat;
};

std::shared_ptr<service::Platform> systemPlatform(const std::string& dir) {
  auto sys = std::make_shared<SystemPlatform>();
  auto reg = platform::systemRegistry();
  if (!reg) failExit(reg.error());
  sys->registry = std::move(*reg);
  service::WinPlatformOptions o;
  o.dir = dir;
  sys->plat = std::make_unique<service::winPlatform>(*sys->registry, platform::systemRunner(),
                                                     *sys->services, o);
  return std::shared_ptr<service::Platform>(sys, sys->plat.get());
}

service::ServeOptions serveOptions(const std::string& dir) {
  service::ServeOptions o;
  o.platform = systemPlatform(dir);
  // The site agent (with its wake relay), the awake report and the network reporter.
  o.activities.push_back([dir](const Context& stop, const std::shared_ptr<service::Updater>& u) {
    service::Agent(dir, u->config().Portal, build::kVersion).Run(stop);
  });
  o.activities.push_back([](const Context& stop, const std::shared_ptr<service::Updater>& u) {
    service::reportAwake(stop, u->config().Portal, build::kVersion);
  });
  o.activities.push_back([](const Context& stop, const std::shared_ptr<service::Updater>& u) {
    service::netLoop(stop, u->config().Portal, build::kVersion);
  });
  // The file server on the VPN address, unless service.json sets "noFiles".
  o.activities.push_back([dir](const Context& stop, const std::shared_ptr<service::Updater>& u) {
    service::files::runFileServer(
        stop, u, [dir](service::files::FileServer& srv, const Context& runStop) {
          // What a stop in the middle of a write left behind goes before anything else.
          auto journal = std::make_shared<service::files::TempJournal>(
              dir + "/" + service::files::kTempJournalFile);
          if (auto n = journal->sweep(); n > 0) {
            log::printf("files: {} temporary file(s) left by the last run removed", n);
          }
          return std::shared_ptr<void>(
              service::files::addEndpoints(srv, {.stop = runStop, .journal = journal}));
        });
  });
  return o;
}

// The power reports of the control handler.
std::shared_ptr<service::PortalPower> portalPower() {
  static auto power = std::make_shared<service::PortalPower>(build::kVersion);
  return power;
}

int runService(const std::string& dir) {
  if (service::startedByServiceManager()) {
    service::runDispatcher([&](service::RequestQueue& requests, const service::StatusSink& s) {
      service::HandlerDeps deps;
      deps.serve = [dir](const Context& stop) { service::serve(stop, dir, serveOptions(dir)); };
      deps.portal = [dir] { return service::readConfig(dir).Portal; };
      deps.power = portalPower();
      service::execute(requests, s, deps);
    });
    // Every task was told to stop and waited for within its bound. A report or a
    // request still unwinding must not meet the program's static objects as they are
    // destroyed, so the process ends here, its output flushed.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  std::fputs("Service Varlo en mode console (Ctrl+C pour arrêter)\n", stdout);
  std::fflush(stdout);
  service::serve(Context(), dir, serveOptions(dir));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::useUtf8Console();
  auto dir = platform::executableDir();
  if (!dir) failExit(dir.error());

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = args.empty() ? std::string() : args[0];

  if (command.empty()) return runService(*dir);
  if (command == "check") {
    auto updater = service::newUpdater(*dir, build::kVersion, systemPlatform(*dir));
    auto table = service::runCheck(*updater, args.size() > 1 && args[1] == "--apply");
    if (!table) failExit(table.error());
    std::fputs(table->c_str(), stdout);
    return 0;
  }
  if (command == "install") {
    auto exe = platform::executablePath();
    if (!exe) failExit(exe.error());
    auto scm = platform::systemServiceManager();
    if (auto r = service::installService(*scm, *exe); !r) failExit(r.error());
    return 0;
  }
  if (command == "uninstall") {
    auto scm = platform::systemServiceManager();
    auto netsh = [](const std::vector<std::string>& a) { return service::netsh(a); };
    if (auto r = service::uninstallService(*scm, netsh); !r) failExit(r.error());
    return 0;
  }
  if (command == "enroll") {
    if (args.size() < 2)
      failExit(Error("usage : varlo-service enroll <clé affichée par le portail>"));
    auto line = service::enroll(*dir, service::readConfig(*dir).Portal, build::kVersion, args[1]);
    if (!line) failExit(line.error());
    std::fputs(line->c_str(), stdout);
    return 0;
  }
  if (command == "relay") {
    if (auto r = service::runRelay(*dir); !r) failExit(r.error());
    return 0;
  }
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}
