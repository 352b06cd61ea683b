// Processes on Linux: posix_spawn, pipes read by the waiting thread with poll, a
// pidfd (or a short poll interval on kernels without one) to see the end, and an
// eventfd to wake the wait when its context is cancelled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/fd.h"
#include "platform/processes.h"

extern char** environ;

namespace varlo::platform {
namespace {

using namespace std::chrono_literals;

// How often the end of a program is checked when the kernel gives no pidfd.
constexpr Duration kReapPollInterval = 10ms;


// Reaps `pid` on a thread of its own, for programs nobody waits for any more.
void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

ExitStatus statusOf(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.coreDumped = WCOREDUMP(st);
  }
  return s;
}

// One captured stream: its pipe and what was read from it.
struct Stream {
  Fd fd;
  std::string* text = nullptr;
};

class SpawnedProcess : public Process {
 public:
  SpawnedProcess(pid_t pid, bool detached, Fd out, Fd err, std::size_t cap)
      : pid_(pid), detached_(detached), cap_(cap) {
    streams_[0].fd = std::move(out);
    streams_[0].text = &out_;
    streams_[1].fd = std::move(err);
    streams_[1].text = &err_;
    if (!detached_) {
      // Through syscall: glibc 2.36 declares pidfd_open without C linkage for C++.
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      if (fd >= 0) pidfd_ = Fd(fd);
    }
  }

  ~SpawnedProcess() override {
    std::lock_guard lock(mu_);
    if (!detached_ && !status_) reapInBackground(pid_);
  }

  int pid() const override { return pid_; }

  Result<ExitStatus> wait(const Context& ctx, WaitOptions opts) override {
    if (detached_) return fail(ErrDetached);
    {
      std::lock_guard lock(mu_);
      if (status_) return *status_;
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(wrap("attente du processus : %w", errnoError(errno)));
    auto reg = ctx.onCancel([fd = wake.get()] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);  // a full counter already wakes the poll
    });
    std::optional<TimePoint> deadline;
    if (opts.limit) deadline = Clock::now() + *opts.limit;
    std::optional<Error> early;  // why the wait ended before the program

    for (;;) {
      auto reaped = tryReap();
      if (!reaped) return fail(reaped.error());
      if (*reaped) break;
      if (!early) {
        if (ctx.done()) {
          early = ctx.err();
        } else if (deadline && Clock::now() >= *deadline) {
          early = ErrTimeout;
        }
        if (early) {
          if (!opts.killOnTimeout) {
            drain();
            return fail(*early);
          }
          (void)kill();  // cannot fail before the reap; the loop below waits for the end
        }
      }
      pollOnce(early ? std::nullopt : deadline, early ? -1 : wake.get());
    }
    drain();
    std::lock_guard lock(mu_);
    if (early) return fail(*early);
    return *status_;
  }

  Result<void> kill() override {
    if (detached_) return fail(ErrDetached);
    std::lock_guard lock(mu_);
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return fail(wrap("arrêt du processus : %w", errnoError(errno)));
    return {};
  }

  std::optional<ExitStatus> exitStatus() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

  const std::string& output() const override { return out_; }
  const std::string& errorOutput() const override { return err_; }
  bool truncated() const override { return truncated_; }

 private:
  // Reaps the program if it has ended; true when it has.
  Result<bool> tryReap() {
    std::lock_guard lock(mu_);
    if (status_) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(wrap("attente du processus : %w", errnoError(errno)));
    if (r == 0) return false;
    status_ = statusOf(st);
    return true;
  }

  // Waits until a stream has data, the program ends, the wake fd fires or the
  // deadline passes, and reads what came.
  void pollOnce(std::optional<TimePoint> deadline, int wakeFd) {
    pollfd fds[4];
    nfds_t n = 0;
    for (auto& s : streams_) {
      if (s.fd) fds[n++] = {s.fd.get(), POLLIN, 0};
    }
    if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    if (wakeFd >= 0) fds[n++] = {wakeFd, POLLIN, 0};

    Duration timeout = pidfd_ ? Duration(1h) : kReapPollInterval;
    if (deadline)
      timeout = std::min<Duration>(timeout, std::max<Duration>(*deadline - Clock::now(), 0ms));
    // Round up, so a deadline 0.5 ms away does not spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    int r = ::poll(fds, n, static_cast<int>(ms));
    if (r > 0) drain();
  }

  // Reads whatever the streams hold now, without blocking; closes a stream at its
  // end. Bytes past the cap are read and dropped.
  void drain() {
    char buf[65536];
    for (auto& s : streams_) {
      while (s.fd) {
        ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          s.fd.reset();
          break;
        }
        std::size_t room = cap_ > s.text->size() ? cap_ - s.text->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        s.text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) truncated_ = true;
      }
    }
  }

  const pid_t pid_;
  const bool detached_;
  const std::size_t cap_;
  Fd pidfd_;
  Stream streams_[2];
  std::string out_, err_;
  bool truncated_ = false;
  mutable std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_; set once reaped
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A pipe whose ends close on exec; the read end does not block.
Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(wrap("création d'un tube : %w", errnoError(errno)));
  Fd r(p[0]), w(p[1]);
  if (::fcntl(r.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(wrap("création d'un tube : %w", errnoError(errno)));
  }
  return std::pair{std::move(r), std::move(w)};
}

// The inherited environment with `extra` added, replacing same-named variables.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view var(*e);
    std::string_view name = var.substr(0, var.find('='));
    bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(var);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

class SystemRunner : public ProcessRunner {
 public:
  Result<std::unique_ptr<Process>> start(const std::string& path,
                                         const std::vector<std::string>& args,
                                         const ProcessOptions& opts) override {
    if (opts.detached && opts.capture != Capture::kNone) {
      return fail(wrapf(ErrDetached, "{} : capture impossible, %w", path));
    }
    SpawnSetup setup;
    auto* fa = &setup.actions;
    int rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    Fd outRead, errRead, outWrite, errWrite;
    if (rc == 0 && opts.capture == Capture::kNone) {
      rc = posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
      if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, 1, 2);
    } else if (rc == 0) {
      auto out = makePipe();
      if (!out) return fail(out.error());
      std::tie(outRead, outWrite) = std::move(*out);
      rc = posix_spawn_file_actions_adddup2(fa, outWrite.get(), 1);
      if (rc == 0 && opts.capture == Capture::kCombined) {
        rc = posix_spawn_file_actions_adddup2(fa, outWrite.get(), 2);
      } else if (rc == 0) {
        auto err = makePipe();
        if (!err) return fail(err.error());
        std::tie(errRead, errWrite) = std::move(*err);
        rc = posix_spawn_file_actions_adddup2(fa, errWrite.get(), 2);
      }
    }
    if (rc == 0 && !opts.workDir.empty()) {
      rc = posix_spawn_file_actions_addchdir_np(fa, opts.workDir.c_str());
    }

    // The program starts with default signal handling and nothing blocked, whatever
    // this process does with its own signals.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (opts.detached) flags |= POSIX_SPAWN_SETSID;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc != 0) return fail(wrapf(errnoError(rc), "{} : %w", path));

    std::vector<std::string> argStore;
    argStore.reserve(args.size() + 1);
    argStore.push_back(path);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStore = environmentWith(opts.env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    bool search = path.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid, path.c_str(), fa, &setup.attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, path.c_str(), fa, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return fail(wrapf(errnoError(rc), "{} : %w", path));
    // The child holds its own copies of the write ends; ours must go, or the
    // streams would never reach their end.
    outWrite.reset();
    errWrite.reset();
    if (opts.detached) reapInBackground(pid);
    return std::make_unique<SpawnedProcess>(pid, opts.detached, std::move(outRead),
                                            std::move(errRead), opts.outputCap);
  }

  Output run(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
             const ProcessOptions& opts) override {
    return runWith(*this, ctx, path, args, opts);
  }
};

}  // namespace

ProcessRunner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace varlo::platform
