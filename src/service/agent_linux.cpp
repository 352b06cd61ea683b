// Relay mode's stop on Linux: SIGINT and SIGTERM are blocked and taken by a thread of
// ours, which cancels the context; the host name from the system.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "service/agent.h"

namespace varlo::service {

namespace {
// How often the signal thread looks whether it should end.
constexpr long kSignalPollNanos = 100'000'000;
}  // namespace

struct SignalStop::Impl {
  Context ctx;
  CancelFunc cancel;
  sigset_t set{};
  sigset_t previous{};
  std::jthread waiter;
};

SignalStop::SignalStop() : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = withCancel(Context());
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->previous);
  impl_->waiter = std::jthread([set = impl_->set, cancel](std::stop_token st) {
    const timespec tick{0, kSignalPollNanos};
    while (!st.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        cancel();
        return;
      }
    }
  });
}

SignalStop::~SignalStop() {
  impl_->waiter.request_stop();
  impl_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

const Context& SignalStop::context() const {
  return impl_->ctx;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace varlo::service
