// A service for the dispatcher tests on Windows: under the service manager it runs
// the dispatcher with a handler that reports running (accepting what the service
// accepts), writes each request it takes as "control event" to the file named by its
// first argument, and returns on stop. Started otherwise it writes "console" there.
#include <cstdio>
#include <string>

#include "service/host.h"
#include "service/service_manager.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string logPath = argv[1];
  auto note = [&](const std::string& line) {
    if (FILE* f = std::fopen(logPath.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  };
  using namespace varlo::service;
  if (!startedByServiceManager()) {
    note("console");
    return 3;
  }
  runDispatcher([&](RequestQueue& requests, const StatusSink& status) {
    status({ServiceState::kStartPending, 0});
    status({ServiceState::kRunning, kAcceptedWhileRunning});
    note("running");
    while (auto r = requests.pop()) {
      note(std::to_string(r->control) + " " + std::to_string(r->eventType));
      if (r->control == kControlInterrogate) status({ServiceState::kRunning, kAcceptedWhileRunning});
      if (r->control == kControlStop) break;
    }
    status({ServiceState::kStopPending, 0});
  });
  note("returned");
  return 0;
}
