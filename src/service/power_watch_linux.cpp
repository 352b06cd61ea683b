// The login manager (logind) announces a suspend or a shutdown with
// PrepareForSleep(true) / PrepareForShutdown(true), and the return from sleep with
// PrepareForSleep(false). While a "delay" inhibitor lock is held it waits (up to its
// InhibitDelayMaxSec) before going on: that is the time the service gets to tell the
// portal. The lock goes with the request and is released once the handler is done;
// a new one is taken on resume.
#include "service/power_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include <systemd/sd-bus.h>

#include "base/log.h"
#include "platform/fd.h"

namespace varlo::service {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// Calls to the login manager get this long (microseconds).
constexpr std::uint64_t kCallLimitUsec = 5'000'000;

Error busError(int r, std::string_view what) {
  return wrapf(errnoError(-r), "{} : %w", what);
}

std::string callErrorText(const sd_bus_error& err, int r) {
  if (err.message) return err.message;
  if (err.name) return err.name;
  return std::strerror(-r);
}

// Milliseconds until the absolute monotonic time `usec`, for poll; -1 for none.
int pollTimeout(std::uint64_t usec) {
  if (usec == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                 static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (usec <= nowUsec) return 0;
  auto ms = (usec - nowUsec + 999) / 1000;
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace

struct PowerWatch::State {
  RequestQueue* requests = nullptr;
  sd_bus* bus = nullptr;
  sd_bus_slot* sleepSlot = nullptr;
  sd_bus_slot* shutdownSlot = nullptr;
  platform::Fd lock;  // the delay lock, while held (the bus thread's alone once started)
  platform::Fd stop;  // eventfd that ends the bus thread
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop.get(), &one, sizeof one);
      thread.join();
    }
    sd_bus_slot_unref(sleepSlot);
    sd_bus_slot_unref(shutdownSlot);
    sd_bus_flush_close_unref(bus);
  }

  void takeLock() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kLogin, kLoginPath, kManager, "Inhibit", &err, &reply, "ssss",
                               "sleep:shutdown", "Service Varlo",
                               "Signaler au portail la mise en veille ou l'arrêt", "delay");
    if (r < 0) {
      log::printf("power: no delay lock: {}", callErrorText(err, r));
      sd_bus_error_free(&err);
      return;
    }
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
      lock = platform::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));  // the message owns fd
    }
    sd_bus_message_unref(reply);
  }

  // The lock, handed to a request; closed when the handler has let the request go.
  std::shared_ptr<void> handOverLock() {
    if (!lock) return nullptr;
    return std::make_shared<platform::Fd>(std::move(lock));
  }

  static int onSleep(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<State*>(self);
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
    if (starting) {
      s->requests->push({kControlPowerEvent, kPowerSuspend, s->handOverLock()});
    } else {
      s->requests->push({kControlPowerEvent, kPowerResumeAutomatic, nullptr});
      if (!s->lock) s->takeLock();
    }
    return 0;
  }

  static int onShutdown(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<State*>(self);
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
    if (starting) {
      s->requests->push({kControlPreshutdown, 0, s->handOverLock()});
    } else if (!s->lock) {
      s->takeLock();  // the shutdown was called off
    }
    return 0;
  }

  void run() {
    for (;;) {
      int r = 0;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        log::printf("power: system bus lost: {}", std::strerror(-r));
        return;
      }
      int events = sd_bus_get_events(bus);
      std::uint64_t until = UINT64_MAX;
      (void)sd_bus_get_timeout(bus, &until);
      pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(events < 0 ? 0 : events), 0},
                     {stop.get(), POLLIN, 0}};
      if (::poll(p, 2, pollTimeout(until)) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
    }
  }
};

PowerWatch::PowerWatch(std::unique_ptr<State> s) : state_(std::move(s)) {}
PowerWatch::~PowerWatch() = default;

Result<std::unique_ptr<PowerWatch>> PowerWatch::start(RequestQueue& requests,
                                                      const std::string& address) {
  auto s = std::make_unique<State>();
  s->requests = &requests;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&s->bus);
  } else {
    r = sd_bus_new(&s->bus);
    if (r >= 0) r = sd_bus_set_address(s->bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(s->bus, 1);
    if (r >= 0) r = sd_bus_start(s->bus);
  }
  if (r < 0) return fail(busError(r, "bus système"));
  (void)sd_bus_set_method_call_timeout(s->bus, kCallLimitUsec);
  r = sd_bus_match_signal(s->bus, &s->sleepSlot, kLogin, kLoginPath, kManager, "PrepareForSleep",
                          &State::onSleep, s.get());
  if (r >= 0) {
    r = sd_bus_match_signal(s->bus, &s->shutdownSlot, kLogin, kLoginPath, kManager,
                            "PrepareForShutdown", &State::onShutdown, s.get());
  }
  if (r < 0) return fail(busError(r, "abonnement au gestionnaire de sessions"));
  s->stop = platform::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!s->stop) return fail(busError(-errno, "eventfd"));
  s->takeLock();
  s->thread = std::thread([st = s.get()] { st->run(); });
  return std::unique_ptr<PowerWatch>(new PowerWatch(std::move(s)));
}

}  // namespace varlo::service
