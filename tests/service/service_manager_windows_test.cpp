// ctest-timeout: 400
// ctest-serial
// The dispatcher under this machine's service manager (under Wine in CI): a service
// built on it is told apart from a console run, is started through the service
// manager facility, reports running with the controls the service accepts, gets its
// requests in order with their types, and stops.
#include "service/service_manager.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "service/host.h"
#include "service/install.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path besideTest(const wchar_t* file) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path() / file;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wine's service manager starts one service at a time, and after its boot it may
// still be starting its own for a while on a loaded machine (each refused start,
// "database locked", has waited 3 s; a slow process start times out): the start is
// tried again for up to three minutes.
Result<void> startPatiently(platform::ServiceManager& scm, const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  auto r = scm.start(name);
  while (!r && !isError(r.error(), platform::ErrServiceAlreadyRunning) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    r = scm.start(name);
  }
  if (!r && isError(r.error(), platform::ErrServiceAlreadyRunning)) return {};
  return r;
}

struct Dispatcher : ::testing::Test {
  std::unique_ptr<platform::ServiceManager> scm = platform::systemServiceManager();
  std::string name = "VarloDispatch" + std::to_string(::GetCurrentProcessId());
  fs::path log = fs::temp_directory_path() / (name + ".log");

  void TearDown() override {
    (void)scm->sendStop(name);
    (void)scm->markForDeletion(name);
    std::error_code ec;
    fs::remove(log, ec);
  }
  DWORD state(SERVICE_STATUS* out = nullptr) {
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = ::OpenServiceW(m, win32::widen(name)->c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    ::QueryServiceStatus(s, &st);
    ::CloseServiceHandle(s);
    ::CloseServiceHandle(m);
    if (out) *out = st;
    return st.dwCurrentState;
  }
  bool reaches(DWORD want) {
    for (int i = 0; i < 200; ++i) {
      if (state() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Started on demand only: a test service left behind by a killed run must not
  // start with Wine's next boot.
  void demandStart() {
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = ::OpenServiceW(m, win32::widen(name)->c_str(), SERVICE_CHANGE_CONFIG);
    ASSERT_TRUE(::ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                       SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
    ::CloseServiceHandle(s);
    ::CloseServiceHandle(m);
  }
  bool control(DWORD code) {
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = ::OpenServiceW(m, win32::widen(name)->c_str(),
                                 SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
    SERVICE_STATUS st{};
    BOOL ok = ::ControlService(s, code, &st);
    ::CloseServiceHandle(s);
    ::CloseServiceHandle(m);
    return ok != 0;
  }
};

TEST_F(Dispatcher, AConsoleRunIsNoService) {
  EXPECT_FALSE(startedByServiceManager());
  auto out = platform::run(Context(), besideTest(L"service_dispatch_child.exe").string(),
                           {log.string()});
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.status->code, 3);
  EXPECT_EQ(readAll(log), "console\n");
}

TEST_F(Dispatcher, DeliversRequestsInOrderAndStops) {
  platform::ServiceConfig c{name, "Test", "Test",
                            "\"" + besideTest(L"service_dispatch_child.exe").string() + "\" \"" +
                                log.string() + "\"",
                            false};
  ASSERT_TRUE(scm->create(c));
  demandStart();
  auto r = startPatiently(*scm, name);
  ASSERT_TRUE(r || state() == SERVICE_RUNNING) << r.error().message();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  EXPECT_EQ(scm->query(name).value_or(platform::ServiceStatus::kOther),
            platform::ServiceStatus::kRunning);
  EXPECT_TRUE(isError(scm->start(name).error(), platform::ErrServiceAlreadyRunning));
  SERVICE_STATUS st{};
  state(&st);
  EXPECT_EQ(st.dwControlsAccepted, 0x145u);
  EXPECT_EQ(st.dwServiceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

  EXPECT_TRUE(control(200));
  EXPECT_TRUE(control(201));
  ASSERT_TRUE(scm->sendStop(name));
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  EXPECT_EQ(scm->query(name).value_or(platform::ServiceStatus::kOther),
            platform::ServiceStatus::kStopped);
  for (int i = 0; i < 100 && readAll(log).find("returned") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(readAll(log), "running\n200 0\n201 0\n1 0\nreturned\n");
}

// The control handler's queueing, behind its seam (Wine sends no power events): a
// suspend waits until the handler is done with it, within its bound; other requests
// and a closed queue return at once.
TEST(ControlQueue, HoldsASuspendUntilTheHandlerIsDone) {
  RequestQueue q;
  const auto never = std::chrono::hours(1);  // a test that hangs here has failed
  detail::queueControl(q, kControlStop, 0, never);
  detail::queueControl(q, kControlPowerEvent, kPowerResumeAutomatic, never);
  auto stop = q.pop();
  auto resume = q.pop();
  ASSERT_TRUE(stop && resume);
  EXPECT_EQ(stop->control, kControlStop);
  EXPECT_FALSE(stop->hold);
  EXPECT_EQ(resume->control, kControlPowerEvent);
  EXPECT_EQ(resume->eventType, kPowerResumeAutomatic);
  EXPECT_FALSE(resume->hold);

  std::atomic<bool> returned{false};
  std::thread system([&] {
    detail::queueControl(q, kControlPowerEvent, kPowerSuspend, never);
    returned = true;
  });
  auto suspend = q.pop();
  ASSERT_TRUE(suspend);
  EXPECT_EQ(suspend->eventType, kPowerSuspend);
  EXPECT_TRUE(suspend->hold);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  suspend.reset();  // the handler is done with it
  system.join();
  EXPECT_TRUE(returned);

  // Nobody takes it: the bound lets the system go on; the request stays queued.
  detail::queueControl(q, kControlPowerEvent, kPowerSuspend, 20ms);
  auto late = q.pop();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->eventType, kPowerSuspend);
  late.reset();
  q.close();
  detail::queueControl(q, kControlPowerEvent, kPowerSuspend, never);
  EXPECT_FALSE(q.pop());
}

// The installation with the real service manager, from a folder whose name holds a
// blank, twice in a row, then the removal.
TEST(Installation, InstallsTwiceFromAPathWithABlankAndUninstalls) {
  auto scm = platform::systemServiceManager();
  fs::path dir = fs::temp_directory_path() / ("Varlo test " + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path exe = dir / "varlo-service.exe";
  fs::copy_file(besideTest(L"service_dispatch_child.exe"), exe);
  auto cleanup = [&] {
    (void)scm->sendStop(kServiceName);
    (void)scm->markForDeletion(kServiceName);
  };
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } atEnd{cleanup};
  // What a killed run of this test left in the test prefix goes first.
  cleanup();
  for (int i = 0; i < 200 && scm->exists(kServiceName); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(scm->exists(kServiceName));

  // Wine's manager may still be starting its own services (see above): the start
  // is tried more often, each refusal having waited 3 s already.
  InstallTiming timing;
  timing.statusPoll = 50ms;
  timing.startAttempts = 60;
  timing.startRetry = 50ms;
  timing.uninstallPause = 50ms;
  auto running = [&] {
    for (int i = 0; i < 200; ++i) {
      if (scm->query(kServiceName).value_or(platform::ServiceStatus::kOther) ==
          platform::ServiceStatus::kRunning) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto path = [&] {
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = ::OpenServiceW(m, L"VarloService", SERVICE_QUERY_CONFIG);
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    std::wstring out;
    if (::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                              static_cast<DWORD>(buf.size()), &needed)) {
      out = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data())->lpBinaryPathName;
    }
    ::CloseServiceHandle(s);
    ::CloseServiceHandle(m);
    return out;
  };

  auto r = installService(*scm, exe.string(), timing);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(running());
  EXPECT_EQ(path(), L"\"" + exe.wstring() + L"\"");

  // Over the running service: stopped, pointed at the executable again, restarted.
  r = installService(*scm, exe.string(), timing);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(running());
  EXPECT_EQ(path(), L"\"" + exe.wstring() + L"\"");
  // The service notes "running" just after it reports it: the note may come a moment
  // after the manager shows the state.
  const std::string twice = "running\n1 0\nreturned\nrunning\n";
  for (int i = 0; i < 200 && readAll(dir / "dispatch.log") != twice; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(readAll(dir / "dispatch.log"), twice);

  std::vector<std::vector<std::string>> netshCalls;
  NetshFn netsh = [&](const std::vector<std::string>& args) -> Result<void> {
    netshCalls.push_back(args);
    return {};
  };
  r = uninstallService(*scm, netsh, timing);
  ASSERT_TRUE(r) << r.error().message();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !scm->exists(kServiceName);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(netshCalls, (std::vector<std::vector<std::string>>{
                            {"advfirewall", "firewall", "delete", "rule",
                             "name=Varlo - partage de fichiers"}}));
  // Nothing to do once it is gone.
  EXPECT_TRUE(uninstallService(*scm, netsh, timing));
  EXPECT_EQ(netshCalls.size(), 1u);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace varlo::service
