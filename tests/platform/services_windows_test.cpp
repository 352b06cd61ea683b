// The service control manager of this machine (under Wine in CI): a service created
// with the settings asked for, updated and removed, and the errors the installation
// tells apart (a real service started and stopped: service_manager_windows_test).
// Each test uses a service name of its own.
#include "platform/services.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/win32.h"

namespace varlo::platform {
namespace {

using namespace std::chrono_literals;

// The configuration the service manager holds for `name`.
struct Stored {
  DWORD startType = 0, errorControl = 0, serviceType = 0;
  // Owned copies, since the strings Windows returns live in a buffer that stored() reuses and then
  // frees.
  std::wstring path, account, displayName, description;
  bool delayed = false;
  bool delayedKnown = false;  // Wine's service manager has no delayed start
};

// Asks Windows directly instead of going through ServiceManager, so a mistake shared by its
// writing and reading sides cannot hide. A query that fails leaves the defaults (zeros and empty
// strings), which then fail the comparisons in the test.
Stored stored(const std::string& name) {
  Stored out;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = ::OpenServiceW(scm, win32::widen(name)->c_str(), SERVICE_QUERY_CONFIG);
  // Windows writes the structure at the start of the buffer and its strings behind it, so the size
  // must cover both; 8K bytes is the most QueryServiceConfigW accepts.
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  if (::QueryServiceConfigW(svc, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                            static_cast<DWORD>(buf.size()), &needed)) {
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    out.startType = c->dwStartType;
    out.errorControl = c->dwErrorControl;
    out.serviceType = c->dwServiceType;
    // The pointer leads into `buf`, which the next query overwrites, so the text is copied now. A
    // null pointer becomes an empty string, as a wstring cannot be built from null.
    out.path = c->lpBinaryPathName ? c->lpBinaryPathName : L"";
    out.account = c->lpServiceStartName ? c->lpServiceStartName : L"";
    out.displayName = c->lpDisplayName ? c->lpDisplayName : L"";
  }
  if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                             static_cast<DWORD>(buf.size()), &needed)) {
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
    out.description = d->lpDescription ? d->lpDescription : L"";
  }
  // Failure here is an expected outcome: delayedKnown stays false and the test skips its checks of
  // the delayed start.
  if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buf.data(),
                             static_cast<DWORD>(buf.size()), &needed)) {
    out.delayed = reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buf.data())->fDelayedAutostart;
    out.delayedKnown = true;
  }
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  return out;
}

struct SystemServices : ::testing::Test {
  std::unique_ptr<ServiceManager> scm = systemServiceManager();
  // The process id keeps simultaneous runs apart and the test name keeps the tests of one run
  // apart, so a service left by one cannot disturb another.
  std::string name = "VarloTest" + std::to_string(::GetCurrentProcessId()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();

  void SetUp() override {
    auto r = scm->connect();
    ASSERT_TRUE(r) << r.error().message();
  }
  // Stops before deleting, because a running service marked for deletion stays until it stops. The
  // results are dropped: the test may have removed the service already, or never created it.
  void TearDown() override {
    (void)scm->sendStop(name);
    (void)scm->markForDeletion(name);
  }
};

TEST_F(SystemServices, CreatesUpdatesAndRemovesAService) {
  // The command line carries its own quotes because the path has a space; unquoted, Windows could
  // take "C:\Program" for the program. It must be stored exactly as given.
  ServiceConfig c{name, "Service Varlo é", "Installe et met à jour", "\"C:\\Program Files\\V\\s.exe\"",
                  true};
  ASSERT_FALSE(scm->exists(name));
  auto r = scm->create(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(scm->exists(name));
  Stored s = stored(name);
  EXPECT_EQ(s.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(s.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  // The type is a set of flags, so only the bit of interest is compared.
  EXPECT_EQ(s.serviceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(s.path, L"\"C:\\Program Files\\V\\s.exe\"");
  EXPECT_EQ(s.displayName, L"Service Varlo é");
  EXPECT_EQ(s.description, L"Installe et met à jour");
  if (s.delayedKnown) {
    EXPECT_TRUE(s.delayed);
  }
  // Creating a service does not start it, even one set to start automatically. The kOther fallback
  // makes a failed query fail the check.
  EXPECT_EQ(scm->query(name).value_or(ServiceStatus::kOther), ServiceStatus::kStopped);

  // Failure actions are taken (a real Windows acts on them; Wine keeps them).
  auto rec = scm->setRecovery(name, {{10s, 60s, 300s}, 86400s});
  // Only acceptance is checked; the stored failure actions are not read back.
  EXPECT_TRUE(rec) << rec.error().message();

  // The same structure is changed and passed whole, so changeConfig must carry over the path, the
  // description and the delayed start together.
  c.commandLine = "\"D:\\ailleurs\\s.exe\"";
  c.description = "autre";
  c.delayedAutoStart = false;
  r = scm->changeConfig(c);
  ASSERT_TRUE(r) << r.error().message();
  s = stored(name);
  EXPECT_EQ(s.path, L"\"D:\\ailleurs\\s.exe\"");
  EXPECT_EQ(s.description, L"autre");
  if (s.delayedKnown) {
    EXPECT_FALSE(s.delayed);
  }
  // Dropping the delay must not change the start type: delayed start is a separate setting on top
  // of automatic start.
  EXPECT_EQ(s.startType, static_cast<DWORD>(SERVICE_AUTO_START));

  // A second creation under the same name is refused, the first one kept.
  EXPECT_FALSE(scm->create(c));
  EXPECT_TRUE(scm->exists(name));

  r = scm->markForDeletion(name);
  ASSERT_TRUE(r) << r.error().message();
  // Windows keeps a marked service until its last handle is closed, so this also depends on the
  // handles being released, including the two that stored() opens and closes.
  EXPECT_FALSE(scm->exists(name));
}

TEST_F(SystemServices, AMissingServiceIsNotFound) {
  EXPECT_FALSE(scm->exists(name));
  ServiceConfig c{name, "x", "x", "C:\\x.exe", true};
  // For a missing service, exists() simply answers false, while the operations below report
  // ErrServiceNotFound. In particular, changeConfig does not create the service it fails to find,
  // so an installer can use this error to choose between updating and creating.
  EXPECT_TRUE(isError(scm->query(name).error(), ErrServiceNotFound));
  EXPECT_TRUE(isError(scm->start(name).error(), ErrServiceNotFound));
  EXPECT_TRUE(isError(scm->sendStop(name).error(), ErrServiceNotFound));
  EXPECT_TRUE(isError(scm->changeConfig(c).error(), ErrServiceNotFound));
  EXPECT_TRUE(isError(scm->setRecovery(name, {{10s}, 60s}).error(), ErrServiceNotFound));
  EXPECT_TRUE(isError(scm->markForDeletion(name).error(), ErrServiceNotFound));
}

}  // namespace
}  // namespace varlo::platform
