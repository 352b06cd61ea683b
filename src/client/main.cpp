// Varlo: the technician's desktop client. This file wires the pieces together in the
// start order and nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/buildinfo.h"
#include "base/log.h"
#include "client/app.h"
#include "client/session.h"
#include "client/startup.h"
#include "client/system.h"
#include "client/window.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  using namespace varlo;
  using namespace varlo::client;
  prepareSignals();

  std::string program = argc > 0 ? argv[0] : "Varlo";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  auto flags = parseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!flags || flags->help) {
    if (!flags) std::fprintf(stderr, "%s\n", flags.error().what());
    std::fputs(usage(program, build::kDefaultPortal).c_str(), stderr);
    return flags ? 0 : 2;
  }

  auto dir = dataDir();
  if (!dir) fatal("Dossier de données : " + dir.error().message());

  // The log: appended to, owner-only, never cut; standard error when it cannot open.
  auto logPath = platform::joinPath(*dir, {"varlo.log"});
  if (int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
    if (auto r = log::toFile(logPath); !r) log::printf("log: {}", r.error());
  }

  std::string portal = loadConfig(*dir, build::kDefaultPortal);
  if (!flags->portal.empty()) portal = trimTrailingSlashes(flags->portal);

  auto key = randomHex(32);
  if (!key) {
    std::fprintf(stderr, "source aléatoire : %s\n", key.error().what());
    std::abort();
  }

  AppOptions o;
  o.dir = *dir;
  o.portal = portal;
  o.key = *key;
  o.updated = flags->updated;
  o.version = build::kVersion;
  o.netbirdManagement = build::kNetbirdManagement;
  o.quit = quitApp;
  o.resize = resizeWindow;
  auto app = std::make_shared<App>(std::move(o));
  app->portal().SetToken(loadToken(*dir));

  // The file manager's routes (/api/files/...) join the table here.
  auto server = serve(app, fileManagerRoutes(app));
  if (!server) fatal("Impossible d'ouvrir l'interface : " + server.error().message());
  log::printf("Varlo {} started, portal {}", build::kVersion, portal);

  openWindow("http://" + app->host() + "/start?k=" + app->key(), *dir);

  // The interface stops first (its handlers hold the app); then the app goes, the file
  // manager's transfers ending (their requests cancelled) before the portal
  // client. A request still running past the grace keeps the app alive on its thread.
  (void)(*server)->shutdown(std::chrono::seconds(2));
  server->reset();
  app.reset();

  // Such requests may still be running: the process ends here, its output flushed,
  // without waiting for them.
  log::printf("Varlo stopped");
  std::fflush(nullptr);
  std::_Exit(0);
}
