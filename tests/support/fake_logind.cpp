/*
 * Runs a dbus-daemon as a child process, connects to it as a client and answers for the login
 * manager from one background thread. Once start() has launched that thread, it does the bus work
 * in run(); the announce methods only queue a signal under the mutex and write to an eventfd that
 * ends the thread's poll. An Inhibit call makes a pipe whose write end goes to the caller, and a
 * hang-up on the kept read end later shows that lock released. The state's destructor joins the
 * thread before it frees the bus and ends the daemon.
 */
#include "support/fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/fd.h"
#include "platform/processes.h"

namespace varlo::testsupport {
namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// A bus for the test alone: anyone connected may own any name and send anything.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// `r` is a negative errno, as sd-bus returns it; the sign is turned, so -ENOENT reaches errnoError
// as ENOENT.
Error busError(int r, std::string_view what) {
  return wrapf(errnoError(-r), "{} : %w", what);
}

// The zero timeout makes this a look without waiting. POLLHUP comes once the last copy of the
// write end is closed, in whichever process, so a lock its owner duplicated stays held until then.
bool pipeClosed(int readEnd) {
  pollfd p{readEnd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

}  // namespace

struct FakeLogind::State {
  std::string socketPath;
  std::unique_ptr<platform::Process> daemon;
  sd_bus* bus = nullptr;
  sd_bus_slot* object = nullptr;
  platform::Fd wake;  // eventfd: announcements to send, or the end
  std::thread thread;

  mutable std::mutex mu;
  // The names are string literals from the announce methods, so the bare pointers stay valid.
  std::vector<std::pair<const char*, bool>> pending;  // guarded by mu
  // Released locks keep their entry, so the size is the number of locks given.
  std::vector<platform::Fd> lockEnds;                 // read ends; guarded by mu
  std::string lastWhat, lastMode;                     // guarded by mu
  bool stopping = false;                              // guarded by mu

  // The thread is joined first because it uses `bus` without a lock. After a start() that failed
  // early it is not joinable and the sd-bus pointers may be null, which the unref calls accept.
  ~State() {
    if (thread.joinable()) {
      {
        // Released before the join: run() needs `mu` to see `stopping`.
        std::lock_guard lock(mu);
        stopping = true;
      }
      poke();
      thread.join();
    }
    sd_bus_slot_unref(object);
    sd_bus_flush_close_unref(bus);
    if (daemon) {
      (void)daemon->kill();
      (void)daemon->wait(5s);
    }
  }

  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Called from sd_bus_process on the run() thread, with the State given to
  // sd_bus_add_object_vtable as `self`. A negative return becomes an error reply to the caller.
  static int onInhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<State*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    // This process's own write end must close when the function returns; left open, it would keep
    // the read end from hanging up and the lock would look held for ever.
    platform::Fd readEnd(ends[0]), writeEnd(ends[1]);
    r = sd_bus_reply_method_return(m, "h", writeEnd.get());  // the reply carries a copy
    if (r < 0) return r;
    // The caller may have its reply before this is recorded, so a test may need waitLocks() rather
    // than one locks() call.
    std::lock_guard lock(s->mu);
    s->lockEnds.push_back(std::move(readEnd));
    s->lastWhat = what;
    s->lastMode = mode;
    return 1;
  }

  void run() {
    for (;;) {
      int r = 0;
      // Handles what has already arrived before the queue is looked at; 0 means nothing is left,
      // and a negative value ends the thread below.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      std::vector<std::pair<const char*, bool>> now;
      {
        std::lock_guard lock(mu);
        if (stopping || r < 0) return;
        // Taking the whole list lets the signals go out without `mu`, in the order they were asked
        // for.
        now.swap(pending);
      }
      for (auto [signal, starting] : now) {
        (void)sd_bus_emit_signal(bus, kPath, kManager, signal, "b", starting ? 1 : 0);
      }
      (void)sd_bus_flush(bus);
      // The events are asked for anew each round, since sd-bus wants POLLOUT only while it has
      // data to write.
      pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {wake.get(), POLLIN, 0}};
      (void)::poll(p, 2, 100);
      // Reading sets the counter back to 0; otherwise poll would return at once each round and the
      // loop would spin.
      if (p[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake.get(), &n, sizeof n);
      }
    }
  }
};

FakeLogind::FakeLogind(std::shared_ptr<State> s) : state_(std::move(s)) {}
FakeLogind::~FakeLogind() = default;

Result<std::unique_ptr<FakeLogind>> FakeLogind::start(const std::string& dir) {
  namespace fs = std::filesystem;
  // Each step stores what it opened in the State, so a failed return lets ~State undo the steps
  // before it.
  auto s = std::make_shared<State>();
  s->socketPath = (fs::path(dir) / "bus").string();
  auto conf = (fs::path(dir) / "bus.conf").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(conf) << fmt::format(kConfig, s->socketPath);
  auto daemon = platform::startProcess(
      "dbus-daemon", {"--nofork", "--nopidfile", "--nosyslog", "--config-file=" + conf});
  if (!daemon) return fail(daemon.error());
  s->daemon = std::move(*daemon);

  // The daemon listens once its socket is there; a few tries cover the moment between.
  int r = -ENOENT;
  // Up to 200 tries 25 ms apart, about 5 s; if the socket never appears, the -ENOENT set above is
  // the error reported.
  for (int i = 0; i < 200 && r < 0; ++i) {
    if (fs::exists(s->socketPath)) {
      // Drops the connection of a failed try. The null that follows keeps ~State from freeing it
      // twice if sd_bus_new fails.
      sd_bus_flush_close_unref(s->bus);
      s->bus = nullptr;
      r = sd_bus_new(&s->bus);
      if (r >= 0) r = sd_bus_set_address(s->bus, ("unix:path=" + s->socketPath).c_str());
      if (r >= 0) r = sd_bus_set_bus_client(s->bus, 1);
      if (r >= 0) r = sd_bus_start(s->bus);
    }
    if (r < 0) std::this_thread::sleep_for(25ms);
  }
  if (r < 0) return fail(busError(r, "bus de test"));

  // Static because sd-bus keeps a pointer to the table, not a copy.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &State::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
      SD_BUS_VTABLE_END,
  };
  r = sd_bus_add_object_vtable(s->bus, &s->object, kPath, kManager, vtable, s.get());
  if (r < 0) return fail(busError(r, "objet du gestionnaire de sessions"));
  // Asked for after the object is in place, so a client that sees the name finds the manager
  // behind it.
  r = sd_bus_request_name(s->bus, kName, 0);
  if (r < 0) return fail(busError(r, kName));
  s->wake = platform::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!s->wake) return fail(busError(-errno, "eventfd"));
  // The thread gets a bare pointer: a shared_ptr held there would keep the State alive, and the
  // destructor that stops the thread would not run.
  s->thread = std::thread([st = s.get()] { st->run(); });
  return std::unique_ptr<FakeLogind>(new FakeLogind(std::move(s)));
}

std::string FakeLogind::address() const {
  return "unix:path=" + state_->socketPath;
}

void FakeLogind::announceSleep(bool starting) {
  {
    // Queued before the poke, so the awakened thread finds the entry.
    std::lock_guard lock(state_->mu);
    state_->pending.emplace_back("PrepareForSleep", starting);
  }
  state_->poke();
}

void FakeLogind::announceShutdown(bool starting) {
  {
    std::lock_guard lock(state_->mu);
    state_->pending.emplace_back("PrepareForShutdown", starting);
  }
  state_->poke();
}

FakeLogind::Locks FakeLogind::locks() const {
  std::lock_guard lock(state_->mu);
  Locks out;
  out.given = static_cast<int>(state_->lockEnds.size());
  for (const auto& end : state_->lockEnds) {
    if (!pipeClosed(end.get())) ++out.held;
  }
  out.lastWhat = state_->lastWhat;
  out.lastMode = state_->lastMode;
  return out;
}

// Both counts must match exactly: after two calls and one release, (2, 1) is true and (1, 1) is
// not. The check comes before the deadline test, so a zero limit still looks once.
bool FakeLogind::waitLocks(int given, int held, Duration limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now = locks();
    if (now.given == given && now.held == held) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace varlo::testsupport
