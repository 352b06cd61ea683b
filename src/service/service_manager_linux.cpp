// Under systemd: INVOCATION_ID tells that systemd started us, SIGTERM is the stop
// request, status reports become READY=1 / STOPPING=1 on NOTIFY_SOCKET, and the power
// events come from the login manager on the system bus when there is one.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/log.h"
#include "service/power_watch.h"
#include "service/service_manager.h"

namespace varlo::service {
namespace {

void notify(const char* text) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, text, std::strlen(text), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

}  // namespace

bool startedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

void runDispatcher(const std::function<void(RequestQueue&, const StatusSink&)>& handler) {
  // SIGTERM is taken by a thread of ours; every thread started later inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Lives as long as the process: a late signal may still push into it.
  static RequestQueue requests;
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) requests.push({kControlStop, 0});
  }).detach();

  // Without a system bus the service runs all the same; suspend and shutdown then go
  // unreported.
  auto power = PowerWatch::start(requests);
  if (!power) log::printf("power: {}", power.error());

  handler(requests, [](const StatusReport& r) {
    if (r.state == ServiceState::kRunning) notify("READY=1");
    if (r.state == ServiceState::kStopPending) notify("STOPPING=1");
  });
}

}  // namespace varlo::service
