// A service for the dispatcher tests on Windows: under the service manager it runs
// the dispatcher with a handler that reports running (accepting what the service
// accepts), writes each request it takes as "control event" to the file named by its
// first argument (else "dispatch.log" beside it), and returns on stop. Started
// otherwise it writes "console" there.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "service/host.h"
#include "service/service_manager.h"

int main(int argc, char** argv) {
  std::string logPath;
  if (argc >= 2) {
    logPath = argv[1];
  } else {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    logPath = (std::filesystem::path(std::wstring(self, n)).parent_path() / "dispatch.log").string();
  }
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
