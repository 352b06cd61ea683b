#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "client/window.h"

namespace varlo::client {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void openWindow(const std::string& startAddress, const std::string&) {
  std::printf("Varlo : %s\n", startAddress.c_str());
  std::fflush(stdout);
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void quitApp() {
  ::kill(::getpid(), SIGTERM);
}

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace varlo::client
