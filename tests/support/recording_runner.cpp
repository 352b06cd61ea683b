/*
 * Imitates process launching: start() logs the call, asks the test's reply function how the
 * program behaves and returns a FakeProcess that plays it, with no child process behind it. A fake
 * has its final status from the outset or, with neverEnds, stays running until killed; its waiters
 * sleep on a condition variable that a kill or a cancelled context notifies. The runner and each
 * fake have separate locks.
 */
#include "support/recording_runner.h"

#include <condition_variable>
#include <csignal>

namespace varlo::testsupport {
namespace {

using platform::Capture;
using platform::ExitStatus;

class FakeProcess : public platform::Process {
 public:
  FakeProcess(int pid, RecordingRunner::Reply reply, const platform::ProcessOptions& opts)
      : pid_(pid), detached_(opts.detached), neverEnds_(reply.neverEnds), status_(reply.status) {
    switch (opts.capture) {
      case Capture::kNone:
        break;
      case Capture::kCombined:
        // All of stdout precedes all of stderr; the streams are not interleaved.
        out_ = reply.stdOut + reply.stdErr;
        break;
      case Capture::kSeparate:
        out_ = reply.stdOut;
        err_ = reply.stdErr;
        break;
    }
  }

  int pid() const override { return pid_; }

  Result<ExitStatus> wait(const Context& ctx, platform::WaitOptions opts) override {
    if (detached_) return fail(platform::ErrDetached);
    // Registered before the lock is taken (the callback takes it), and destroyed
    // after it is released.
    auto [waitCtx, cancel] = opts.limit ? withTimeout(ctx, *opts.limit) : withCancel(ctx);
    auto reg = waitCtx.onCancel([this] {
      // Taking the lock keeps the notification from slipping between a waiter's check of its
      // condition and its sleep.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // A program that ends returns its status at once, even under a context already cancelled.
    if (!neverEnds_ || killed_) return status_;
    cv_.wait(lock, [&] { return killed_ || waitCtx.done(); });
    if (killed_) return status_;
    // If the caller's own context is not done, only the limit can have expired.
    Error why = ctx.done() ? ctx.err() : ErrTimeout;
    // mu_ is already held, so calling kill() here would deadlock. The wait still fails, but
    // exitStatus() then reports SIGKILL.
    if (opts.killOnTimeout) killLocked();
    return fail(why);
  }

  Result<void> kill() override {
    if (detached_) return fail(platform::ErrDetached);
    std::lock_guard lock(mu_);
    killLocked();
    return {};
  }

  std::optional<ExitStatus> exitStatus() const override {
    std::lock_guard lock(mu_);
    if (neverEnds_ && !killed_) return std::nullopt;
    return status_;
  }

  const std::string& output() const override { return out_; }
  const std::string& errorOutput() const override { return err_; }
  bool truncated() const override { return false; }

 private:
  // The caller holds mu_. A program that has already ended keeps its scripted status.
  void killLocked() {
    if (neverEnds_ && !killed_) {
      killed_ = true;
      status_ = ExitStatus{.code = 0, .signal = SIGKILL};
      cv_.notify_all();
    }
  }

  const int pid_;
  const bool detached_;
  const bool neverEnds_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool killed_ = false;  // guarded by mu_
  ExitStatus status_;    // guarded by mu_
  std::string out_, err_;
};

}  // namespace

std::vector<RecordingRunner::Call> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingRunner::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

Result<std::unique_ptr<platform::Process>> RecordingRunner::start(
    const std::string& path, const std::vector<std::string>& args,
    const platform::ProcessOptions& opts) {
  Call call{path, args, opts};
  int pid;
  {
    std::lock_guard lock(mu_);
    // Logged before the reply is known, so a start scripted to fail is recorded and uses up a pid
    // too.
    calls_.push_back(call);
    pid = nextPid_++;
  }
  // Called unlocked so that the reply function may itself use calls() or start(), which take mu_.
  Reply r = reply ? reply(call) : Reply{};
  if (r.startError) return fail(*r.startError);
  return std::make_unique<FakeProcess>(pid, std::move(r), opts);
}

platform::Output RecordingRunner::run(const Context& ctx, const std::string& path,
                                      const std::vector<std::string>& args,
                                      const platform::ProcessOptions& opts) {
  return platform::runWith(*this, ctx, path, args, opts);
}

}  // namespace varlo::testsupport
