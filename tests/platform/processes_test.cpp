/*
 * Starts real programs, many of them short shell scripts, and checks how they end, what they print
 * and whether they are reaped. run() waits for the end and gathers the output; startProcess()
 * hands back a process to wait for or kill. Where a test needs the pid from inside, the script
 * writes it to a file that the test polls, and /proc tells whether a process is gone. The last two
 * tests cover Windows quoting and the recording runner that stands in for real programs.
 */
#include "platform/processes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSh = "/bin/sh";

// The error of a result that must have failed.
template <typename T>
Error errorOf(const Result<T>& r) {
  // Lets a test pass any result to isError: an unexpected success becomes an error that matches
  // none of the expected ones.
  return r ? Error("unexpected success") : r.error();
}

// A temporary folder per test.
class Processes : public ::testing::Test {
 protected:
  // The pid a script wrote into `file`, waiting for it a bounded time.
  pid_t pidFrom(const fs::path& file) {
    // 200 tries 10 ms apart, about 2 s.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(file);
      pid_t pid = 0;
      // The shell creates the file before echo fills it, so an empty file means trying again, just
      // like a missing one.
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pid in " << file;
    return 0;
  }

  // True when `pid` is gone: ended and reaped (a zombie still counts as present).
  static bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  // Waits up to 5 s for `pid` to be gone.
  static bool becomesGone(pid_t pid) {
    for (int i = 0; i < 500 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
    return gone(pid);
  }

  testsupport::TempDir tmp_{"varlo-proc"};
  // Initialised from tmp_, so the order of these two members matters.
  fs::path dir_ = tmp_.path();
};

TEST_F(Processes, ArgumentsReachTheProgramUnchanged) {
  // printf repeats its format for each argument, so every "|" closes one: the empty argument shows
  // as "||". "$HOME" and "*" would come out changed if a shell were involved.
  auto out = run(Context(), "/usr/bin/printf", {"%s|", "a b", "$HOME", "*", "", "x;y"},
                 {.capture = Capture::kCombined});
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.stdOut, "a b|$HOME|*||x;y|");
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.status->success());
}

TEST_F(Processes, EndingsGiveGoLikeTexts) {
  // The status is the exit code, then the signal; in the signal cases the shell kills itself
  // through $$. Only code 0 without a signal counts as success, and otherwise the error's message
  // is the status text.
  struct Case {
    std::string script;
    ExitStatus status;
    std::string text;
  } cases[] = {
      {"exit 0", {0, 0}, "exit status 0"},
      {"exit 3", {3, 0}, "exit status 3"},
      {"exit 255", {255, 0}, "exit status 255"},
      {"kill -KILL $$", {0, SIGKILL}, "signal: killed"},
      {"kill -TERM $$", {0, SIGTERM}, "signal: terminated"},
      {"kill -INT $$", {0, SIGINT}, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run(Context(), kSh, {"-c", c.script});
    ASSERT_TRUE(out.status);
    EXPECT_EQ(out.status->code, c.status.code);
    EXPECT_EQ(out.status->signal, c.status.signal);
    EXPECT_EQ(out.status->text(), c.text);
    if (c.status.success()) {
      EXPECT_TRUE(out.ok());
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error->message(), c.text);
      EXPECT_FALSE(out.check());
    }
  }
  // A signal without a known name is shown by its number. These two statuses are built by hand, as
  // a real core dump depends on the system's settings.
  EXPECT_EQ((ExitStatus{0, 42}).text(), "signal: 42");
  EXPECT_EQ((ExitStatus{0, SIGSEGV, true}).text(), "signal: segmentation fault (core dumped)");
}

TEST_F(Processes, FailingProgramKeepsItsOutput) {
  auto out = run(Context(), kSh, {"-c", "echo 'rule not found'; exit 1"},
                 {.hidden = true, .capture = Capture::kCombined});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "exit status 1");
  EXPECT_EQ(out.stdOut, "rule not found\n");
}

TEST_F(Processes, CapturesStreamsTogetherApartOrNotAtAll) {
  const std::vector<std::string> args = {"-c", "echo out; echo err >&2; echo out2"};
  auto combined = run(Context(), kSh, args, {.capture = Capture::kCombined});
  // Both streams go to one place, so the order of writing is kept, which separate capture cannot
  // show.
  EXPECT_EQ(combined.stdOut, "out\nerr\nout2\n");
  EXPECT_EQ(combined.stdErr, "");
  auto separate = run(Context(), kSh, args, {.capture = Capture::kSeparate});
  EXPECT_EQ(separate.stdOut, "out\nout2\n");
  EXPECT_EQ(separate.stdErr, "err\n");
  auto none = run(Context(), kSh, args);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.stdOut + none.stdErr, "");
}

TEST_F(Processes, LargeOutputsAreDrainedAndCapped) {
  // Far more than a pipe holds, on both streams at once.
  const std::vector<std::string> args = {
      "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo done >&2"};
  // Both streams have to be read together: if one were left until the other ended, the script
  // would block on a full pipe and never finish.
  auto full = run(Context(), kSh, args, {.capture = Capture::kSeparate});
  ASSERT_TRUE(full.ok()) << full.error->message();
  EXPECT_EQ(full.stdOut.size(), 3000000u);
  // 2000000 bytes plus the 5 of "done\n".
  EXPECT_EQ(full.stdErr.size(), 2000005u);
  EXPECT_FALSE(full.truncated);

  // The cap counts for each stream on its own. Output past it is still read and dropped, so the
  // script reaches its end and exits with 0.
  auto capped = run(Context(), kSh, args, {.capture = Capture::kSeparate, .outputCap = 1000});
  ASSERT_TRUE(capped.ok()) << capped.error->message();
  EXPECT_EQ(capped.stdOut.size(), 1000u);
  EXPECT_EQ(capped.stdErr.size(), 1000u);
  EXPECT_TRUE(capped.truncated);
}

TEST_F(Processes, WorkingFolderAndEnvironment) {
  ::setenv("VARLO_PROC_KEPT", "kept", 1);
  // The given variables are added to the inherited ones: VARLO_PROC_X is new, HOME is replaced and
  // VARLO_PROC_KEPT comes through. The value "x=1" shows that an equals sign inside a value
  // survives.
  auto out = run(Context(), kSh, {"-c", "pwd; echo \"$VARLO_PROC_X|$VARLO_PROC_KEPT|$HOME\""},
                 {.workDir = dir_.string(),
                  .env = {{"VARLO_PROC_X", "x=1"}, {"HOME", "/nowhere"}},
                  .capture = Capture::kCombined});
  ::unsetenv("VARLO_PROC_KEPT");
  ASSERT_TRUE(out.ok()) << out.error->message();
  // canonical() because the temporary folder's path may itself go through a link.
  EXPECT_EQ(out.stdOut, fs::canonical(dir_).string() + "\nx=1|kept|/nowhere\n");
}

TEST_F(Processes, StartFailuresNameTheProgram) {
  auto missing = (dir_ / "missing.exe").string();
  auto out = run(Context(), missing, {});
  ASSERT_FALSE(out.ok());
  // The program never ran, so there is an error but no status.
  EXPECT_FALSE(out.status);
  EXPECT_NE(out.error->message().find(missing), std::string::npos);

  auto plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  // The file lacks the execute permission, and the start itself reports it rather than a later
  // wait.
  EXPECT_FALSE(startProcess(plain.string(), {}));

  // A bare name is looked up in PATH.
  EXPECT_TRUE(run(Context(), "true", {}).ok());
}

TEST_F(Processes, TimeoutLeavesTheProgramRunningUntilKilled) {
  auto p = startProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(p);
  auto& proc = **p;
  auto r = proc.wait(50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), ErrTimeout));
  // A wait that times out changes nothing: no status is stored and the process can be waited for
  // again.
  EXPECT_FALSE(proc.exitStatus());
  // Signal 0 sends nothing; it only checks that the pid exists.
  EXPECT_EQ(::kill(proc.pid(), 0), 0);  // still there

  ASSERT_TRUE(proc.kill());
  auto end = proc.wait(5s);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->text(), "signal: killed");
  // No polling needed: wait() has already reaped the process.
  EXPECT_TRUE(gone(proc.pid()));
  // Must not send a signal any more, as the system may have given the pid to another process.
  EXPECT_TRUE(proc.kill());  // after the reap: nothing to do
  auto again = proc.wait(1ms);
  ASSERT_TRUE(again);
  // The status is kept, so later waits give the same one.
  EXPECT_EQ(*again, *end);
}

TEST_F(Processes, KillOnTimeoutEndsTheProgram) {
  auto p = startProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(p);
  auto start = Clock::now();
  // With true the process is killed and reaped before wait() returns. The result is still
  // ErrTimeout; the status with SIGKILL is read from exitStatus().
  auto r = (*p)->wait(50ms, true);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), ErrTimeout));
  ASSERT_TRUE((*p)->exitStatus());
  EXPECT_EQ((*p)->exitStatus()->signal, SIGKILL);
  EXPECT_TRUE(gone((*p)->pid()));
}

TEST_F(Processes, CancellingAWaitReturnsAtOnce) {
  auto p = startProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(p);
  auto [ctx, cancel] = withCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = (*p)->wait(ctx);
  canceller.join();
  // Far below the 30 s of the sleep, so the cancellation ended the wait.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), ErrCanceled));
  EXPECT_EQ(::kill((*p)->pid(), 0), 0);  // left running
  // Cancelling leaves the process running, so the test ends and reaps it itself.
  ASSERT_TRUE((*p)->kill());
  EXPECT_TRUE((*p)->wait(5s));
}

TEST_F(Processes, RunKillsTheProgramWhenItsContextEnds) {
  auto pidFile = dir_ / "pid";
  auto [ctx, cancel] = withTimeout(Context(), 200ms);
  auto start = Clock::now();
  // exec turns the shell into the sleep under the same pid. The kill therefore hits the sleep
  // itself; as a child of the shell it would live on and keep the output pipe open.
  auto out =
      run(ctx, kSh, {"-c", "echo $$ > " + pidFile.string() + "; echo started; exec sleep 30"},
          {.capture = Capture::kCombined});
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(isError(*out.error, ErrDeadlineExceeded));
  // Unlike a wait that kills, a run cut short by its context gives no status, only the error and
  // the output so far.
  EXPECT_FALSE(out.status);
  EXPECT_EQ(out.stdOut, "started\n");
  EXPECT_TRUE(gone(pidFrom(pidFile)));
}

TEST_F(Processes, DroppedProcessesRunOnAndAreReaped) {
  auto pidFile = dir_ / "pid";
  pid_t pid;
  {
    auto p = startProcess(kSh, {"-c", "echo $$ > " + pidFile.string() + "; exec sleep 30"});
    ASSERT_TRUE(p);
    pid = (*p)->pid();
    // Waits until the script has really started before the handle is dropped.
    EXPECT_EQ(pidFrom(pidFile), pid);
  }
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);  // ours: started above
  // Polled, because with the handle gone nobody waits here and the reaping happens in the
  // background.
  EXPECT_TRUE(becomesGone(pid)) << "not reaped: " << pid;
}

TEST_F(Processes, DetachedProcessesGetTheirOwnSession) {
  auto pidFile = dir_ / "pid";
  // Short, because a detached process cannot be killed through its handle and has to end by
  // itself.
  auto p = startProcess(kSh, {"-c", "echo $$ > " + pidFile.string() + "; sleep 0.3"},
                        {.detached = true});
  ASSERT_TRUE(p);
  pid_t pid = (*p)->pid();
  EXPECT_EQ(pidFrom(pidFile), pid);
  // The leader of a session has the session's id as its pid. If the process is already gone getsid
  // gives -1, which also differs from the test's own session.
  pid_t sid = ::getsid(pid);
  if (sid > 0) {
    EXPECT_EQ(sid, pid);  // unless it already ended
  }
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_TRUE(isError(errorOf((*p)->wait(1s)), ErrDetached));
  EXPECT_TRUE(isError(errorOf((*p)->kill()), ErrDetached));
  EXPECT_TRUE(becomesGone(pid)) << "not reaped: " << pid;

  // Capturing output and running detached exclude each other. run() refuses detached too, since it
  // has to wait for the end.
  EXPECT_TRUE(isError(
      errorOf(startProcess(kSh, {"-c", "true"}, {.detached = true, .capture = Capture::kCombined})),
      ErrDetached));
  auto out = run(Context(), kSh, {"-c", "true"}, {.detached = true});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(isError(*out.error, ErrDetached));
}

TEST(WindowsCommandLine, QuotesLikeTheCRuntimeSplits) {
  // Quotes are added for spaces, tabs and the empty argument. Backslashes are doubled only in
  // front of a quote, the closing one included: a\"b becomes a\\\"b, "dir with\" ends in two
  // backslashes, and C:\Windows\System32 stays as it is.
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\Varlo\\varlo-service.exe",
       "\"C:\\Program Files\\Varlo\\varlo-service.exe\""},
      {"C:\\Windows\\System32", "C:\\Windows\\System32"},
      {"name=Varlo - partage de fichiers", "\"name=Varlo - partage de fichiers\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"dir with\\", "\"dir with\\\\\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArg(c.arg), c.want);
  }
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\RustDesk\\rustdesk.exe", {"--get-id"}),
            "\"C:\\Program Files\\RustDesk\\rustdesk.exe\" --get-id");
}

TEST(RecordingRunner, RecordsStartsAndPlaysReplies) {
  testsupport::RecordingRunner runner;
  // The first argument picks the reply, so each call in this test needs at least one: at(0) throws
  // on an empty list.
  runner.reply = [](const testsupport::RecordingRunner::Call& c) {
    testsupport::RecordingRunner::Reply r;
    if (c.args.at(0) == "fail") r.status.code = 2, r.stdOut = "out", r.stdErr = "err";
    if (c.args.at(0) == "hang") r.neverEnds = true;
    if (c.args.at(0) == "absent") r.startError = Error("introuvable");
    return r;
  };
  auto failed = runner.run(Context(), "/x/netsh.exe", {"fail"},
                           {.hidden = true, .capture = Capture::kCombined});
  EXPECT_EQ(failed.error->message(), "exit status 2");
  // Combined capture joins the reply's two texts in stdOut, standard output first.
  EXPECT_EQ(failed.stdOut, "outerr");

  auto [ctx, cancel] = withTimeout(Context(), 50ms);
  // A reply that never ends leaves run() to its context; the started process below ends only
  // through kill().
  auto hung = runner.run(ctx, "/x/installer.exe", {"hang"});
  EXPECT_TRUE(isError(*hung.error, ErrDeadlineExceeded));

  auto p = runner.start("/x/installer.exe", {"hang"}, {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(isError(errorOf((*p)->wait(10ms)), ErrTimeout));
  ASSERT_TRUE((*p)->kill());
  EXPECT_EQ((*p)->wait(1s)->text(), "signal: killed");

  EXPECT_EQ(runner.run(Context(), "/x/absent.exe", {"absent"}).error->message(), "introuvable");

  auto calls = runner.calls();
  // Runs and starts share one list in the order of the calls, and the start that failed is in it
  // too. Index 2 is the start() of the installer.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].path, "/x/netsh.exe");
  EXPECT_TRUE(calls[0].opts.hidden);
  EXPECT_EQ(calls[2].args, std::vector<std::string>{"hang"});
}

}  // namespace
}  // namespace varlo::platform
