// Processes on Windows (under Wine in CI), driving a small program of the tests'
// own (child_windows.cpp) that lies beside this one.
#include "platform/processes.h"

#include <windows.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace varlo::platform {
namespace {

using namespace std::chrono_literals;

// Starts from the folder of the running test executable instead of the current folder, so the
// helper is found wherever the tests are launched from. `n` is the length without the terminating
// zero.
std::string child() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  auto path = std::filesystem::path(std::wstring(buf, n)).parent_path() / L"platform_child.exe";
  return path.string();
}

TEST(WinProcesses, ArgumentsReachTheProgramUnchanged) {
  // Each argument is one that command-line quoting can spoil: a space, an empty string, an inner
  // quote, a trailing backslash (which could escape a closing quote), a tab, a non-ASCII letter.
  // The child ends each with a bar, so the empty one shows as the second bar in "a b||".
  auto out = run(Context(), child(),
                 {"args", "a b", "", "x\"y", "back\\slash\\", "tab\there", "é"},
                 {.hidden = true, .capture = Capture::kCombined});
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.stdOut, "a b||x\"y|back\\slash\\|tab\there|é|");
}

TEST(WinProcesses, ExitCodesAndStartFailures) {
  // Windows exit codes are wider than a byte: 1000 cut to eight bits would come back as 232.
  for (int code : {0, 1, 3, 255, 1000}) {
    auto out = run(Context(), child(), {"exit", std::to_string(code)});
    ASSERT_TRUE(out.status) << code;
    EXPECT_EQ(out.status->code, code);
    EXPECT_EQ(out.ok(), code == 0);
    if (code != 0) {
      // A non-zero exit gives both a status and an error, so callers can read the code or just
      // report the message.
      EXPECT_EQ(out.error->message(), "exit status " + std::to_string(code));
    }
  }
  auto missing = startProcess("C:\\nowhere\\missing.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("C:\\nowhere\\missing.exe : "))
      << missing.error().message();
}

TEST(WinProcesses, CapturesStreamsTogetherApartOrNotAtAll) {
  auto both = run(Context(), child(), {"streams"}, {.capture = Capture::kCombined});
  // With combined capture, both streams land in stdOut in the order they were written.
  EXPECT_EQ(both.stdOut, "outerr");
  auto apart = run(Context(), child(), {"streams"}, {.capture = Capture::kSeparate});
  EXPECT_EQ(apart.stdOut, "out");
  EXPECT_EQ(apart.stdErr, "err");
  auto none = run(Context(), child(), {"streams"});
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.stdOut, "");

  // More than a pipe holds is drained while waiting, and cut at the cap.
  auto big = run(Context(), child(), {"big", "1000000"},
                 {.capture = Capture::kCombined, .outputCap = 300'000});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.stdOut.size(), 300'000u);
  // Reaching the cap is not a failure: ok() still holds, and this flag is what tells that the text
  // is incomplete.
  EXPECT_TRUE(big.truncated);
}

TEST(WinProcesses, WorkingFolderAndEnvironment) {
  auto dir = std::filesystem::temp_directory_path() /
             ("varlo-cwd-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  auto cwd = run(Context(), child(), {"cwd"},
                 {.workDir = dir.string(), .capture = Capture::kCombined});
  // Windows refuses to remove a folder that is a running process's current one, so this also
  // relies on run() returning after the child has ended. It comes before the assertions so that a
  // failed run leaves no folder.
  std::filesystem::remove(dir);
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(cwd.stdOut, dir.string());
  auto env = run(Context(), child(), {"env", "VARLO_PROBE"},
                 {.env = {{"VARLO_PROBE", "valeur é"}}, .capture = Capture::kCombined});
  EXPECT_EQ(env.stdOut, "valeur é");
  // A name already set is replaced, whatever its letter case.
  auto path = run(Context(), child(), {"env", "PATH"},
                  {.env = {{"Path", "C:\\seul"}}, .capture = Capture::kCombined});
  EXPECT_EQ(path.stdOut, "C:\\seul");
}

TEST(WinProcesses, TimeoutsKillsAndCancellation) {
  auto p = startProcess(child(), {"sleep", "30000"});
  ASSERT_TRUE(p);
  auto r = (*p)->wait(10ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), ErrTimeout));
  // A wait that times out without killOnTimeout leaves the process running, hence no exit status
  // yet.
  EXPECT_FALSE((*p)->exitStatus());
  ASSERT_TRUE((*p)->kill());
  auto ended = (*p)->wait(Context());
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_FALSE(ended->success());
  EXPECT_TRUE((*p)->kill());  // already ended: nothing to do

  auto q = startProcess(child(), {"sleep", "30000"});
  ASSERT_TRUE(q);
  auto [ctx, cancel] = withCancel(Context());
  std::thread canceller([&, c = cancel] { c(); });
  // With no limit, only the cancellation can end this wait early. It may come before or after the
  // wait begins, and both orders must give ErrCanceled.
  auto cancelled = (*q)->wait(ctx, {.limit = std::nullopt, .killOnTimeout = true});
  // Joined before any assertion: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isError(cancelled.error(), ErrCanceled)) << cancelled.error().message();
  // The status is there without another wait, so killOnTimeout also covers cancellation and the
  // child's end was already collected.
  ASSERT_TRUE((*q)->exitStatus());
}

TEST(WinProcesses, DetachedProcessesAreNotWaitedFor) {
  auto p = startProcess(child(), {"sleep", "100"}, {.detached = true});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_GT((*p)->pid(), 0);
  EXPECT_TRUE(isError((*p)->wait(Context()).error(), ErrDetached));
  EXPECT_TRUE(isError((*p)->kill().error(), ErrDetached));
  auto captured = startProcess(child(), {"streams"},
                               {.detached = true, .capture = Capture::kCombined});
  // Capturing from a detached process is refused at the start, not silently ignored.
  EXPECT_FALSE(captured);
}

}  // namespace
}  // namespace varlo::platform
