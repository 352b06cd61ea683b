// ctest-timeout: 300
// The dispatcher under this machine's service manager (under Wine in CI): a service
// built on it is told apart from a console run, is started through the service
// manager facility, reports running with the controls the service accepts, gets its
// requests in order with their types, and stops.
#include "service/service_manager.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "service/host.h"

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
  // Wine's service manager starts one service at a time, and after its boot it may
  // still be starting its own for a while on a loaded machine: each refused start
  // ("database locked") has waited 3 s for it; a bounded number of tries.
  auto r = scm->start(name);
  for (int i = 0; i < 60 && !r && state() != SERVICE_RUNNING; ++i) r = scm->start(name);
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

}  // namespace
}  // namespace varlo::service
