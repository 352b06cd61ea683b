// varlo-service: the service of a managed PC, its console run, and its administration
// commands.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/buildinfo.h"
#include "base/error.h"
#include "service/host.h"
#include "service/serve.h"
#include "service/service_manager.h"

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

Result<std::string> serviceFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    return fail(Error("chemin de l'exécutable introuvable : " + ec.message()));
  }
  return exe.parent_path().string();
}

int runService(const std::string& dir) {
  if (service::startedByServiceManager()) {
    service::runDispatcher([&](service::RequestQueue& requests, const service::StatusSink& s) {
      service::HandlerDeps deps;
      deps.serve = [dir](const Context& stop) { service::serve(stop, dir); };
      service::execute(requests, s, deps);
    });
    return 0;
  }
  std::fputs("Service Varlo en mode console (Ctrl+C pour arrêter)\n", stdout);
  std::fflush(stdout);
  service::serve(Context(), dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto dir = serviceFolder();
  if (!dir) failExit(dir.error());

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = args.empty() ? std::string() : args[0];

  if (command.empty()) return runService(*dir);
  if (command == "check" || command == "relay" || command == "enroll" || command == "install" ||
      command == "uninstall") {
    failExit(Error(fmt::format("la commande {} n'est pas encore disponible", command)));
  }
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}
