/*
 * Drives installing, reconfiguring and removing the service, and opening its firewall port,
 * against an in-memory service manager and a recording netsh callback, so no real service or rule
 * is touched. A test sets the fake's knobs, calls the code, then compares the ordered call log,
 * the stored configuration and state, or the captured netsh arguments. Since the fake keeps what
 * an install left in it, a second install on the same object takes the reconfigure path, while a
 * fresh object takes the create path.
 */
#include "service/install.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace varlo::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

// An in-memory service manager that records every call.
struct FakeScm : platform::ServiceManager {
  std::vector<std::string> calls;
  std::map<std::string, platform::ServiceConfig> services;
  std::map<std::string, ServiceStatus> states;
  bool reachable = true;
  int startFailures = 0;  // starts that fail before one succeeds
  // Queries a pending stop takes to complete: with 3 the countdown goes 2, 1, 0 and the third
  // query reports stopped; with 0 the first one does.
  int stopAfterQueries = 0;
  platform::RecoveryActions recovery;

  Result<void> connect() override {
    calls.push_back("connect");
    if (!reachable) return fail(Error("accès refusé"));
    return {};
  }
  // Not logged, so the expected call lists show no trace of this check.
  bool exists(const std::string& n) override { return services.count(n) > 0; }
  Result<void> create(const platform::ServiceConfig& c) override {
    calls.push_back("create " + c.commandLine);
    services[c.name] = c;
    states[c.name] = ServiceStatus::kStopped;
    return {};
  }
  Result<void> changeConfig(const platform::ServiceConfig& c) override {
    calls.push_back("config " + c.commandLine);
    services[c.name] = c;
    return {};
  }
  Result<void> setRecovery(const std::string&, const platform::RecoveryActions& a) override {
    calls.push_back("recovery");
    recovery = a;
    return {};
  }
  Result<void> sendStop(const std::string& n) override {
    calls.push_back("stop");
    // Only a running service becomes pending; a stop sent to a stopped one changes nothing.
    if (states[n] == ServiceStatus::kRunning) states[n] = ServiceStatus::kStopPending;
    return {};
  }
  Result<ServiceStatus> query(const std::string& n) override {
    calls.push_back("query");
    if (states[n] == ServiceStatus::kStopPending && --stopAfterQueries <= 0) {
      states[n] = ServiceStatus::kStopped;
    }
    return states[n];
  }
  Result<void> start(const std::string& n) override {
    calls.push_back("start");
    // Checked before the state, so a planned failure uses up one attempt whatever the service is
    // doing.
    if (startFailures > 0) {
      --startFailures;
      return fail(Error("démarrage impossible"));
    }
    // Only a running service refuses; one still pending its stop starts normally.
    if (states[n] == ServiceStatus::kRunning) return fail(platform::ErrServiceAlreadyRunning);
    states[n] = ServiceStatus::kRunning;
    return {};
  }
  Result<void> markForDeletion(const std::string& n) override {
    calls.push_back("delete");
    // The state entry stays behind; exists() looks at the configurations alone.
    services.erase(n);
    return {};
  }
};

InstallTiming fast() {
  InstallTiming t;
  // At one poll per millisecond this allows about 200 queries, far fewer than the 1000 used below
  // for a stop that does not finish.
  t.stopLimit = 200ms;
  t.statusPoll = 1ms;
  t.startRetry = 1ms;
  t.uninstallPause = 1ms;
  return t;
}

TEST(InstallService, NewServiceQuotesOnlyPathsWithBlanks) {
  for (auto [exe, line] :
       {std::pair{"/opt/varlo/varlo-service", "/opt/varlo/varlo-service"},
        std::pair{"/opt/Varlo App/varlo-service", "\"/opt/Varlo App/varlo-service\""}}) {
    FakeScm scm;
    ASSERT_TRUE(installService(scm, exe, fast()));
    EXPECT_EQ(scm.services["VarloService"].commandLine, line);
    EXPECT_EQ(scm.services["VarloService"].displayName, "Service Varlo");
    EXPECT_EQ(scm.states["VarloService"], ServiceStatus::kRunning);
    // ASSERT, not EXPECT: the next line indexes the third delay.
    ASSERT_EQ(scm.recovery.restartDelays.size(), 3u);
    EXPECT_EQ(scm.recovery.restartDelays[2], std::chrono::seconds(300));
    EXPECT_EQ(scm.recovery.resetAfter, std::chrono::seconds(86400));
  }
}

TEST(InstallService, SecondInstallStopsReconfiguresAndStartsAgain) {
  FakeScm scm;
  ASSERT_TRUE(installService(scm, "/a/varlo-service", fast()));
  scm.calls.clear();
  scm.stopAfterQueries = 3;
  ASSERT_TRUE(installService(scm, "/b/varlo-service", fast()));
  // Reconfiguring quotes the path even without a blank in it, unlike the creation tested above.
  // The third query reports stopped, so the configuration changes only then.
  EXPECT_EQ(scm.calls,
            (std::vector<std::string>{"connect", "stop", "query", "query", "query",
                                      "config \"/b/varlo-service\"", "recovery", "start"}));
}

TEST(InstallService, StillRunningCountsAsStartedAndTenFailuresGiveTheLastError) {
  FakeScm scm;
  ASSERT_TRUE(installService(scm, "/a/x", fast()));
  // The install gives up waiting at its limit and goes on to the start instead of failing.
  scm.stopAfterQueries = 1000;  // never stops within the limit
  EXPECT_TRUE(installService(scm, "/a/x", fast()));

  FakeScm failing;
  failing.startFailures = 10;
  auto r = installService(failing, "/a/x", fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "démarrage impossible");
  EXPECT_EQ(std::count(failing.calls.begin(), failing.calls.end(), "start"), 10);

  FakeScm nine;
  // Nine failures leave the tenth and last attempt to succeed.
  nine.startFailures = 9;
  EXPECT_TRUE(installService(nine, "/a/x", fast()));
}

TEST(InstallService, UnreachableManagerFails) {
  FakeScm scm;
  scm.reachable = false;
  EXPECT_FALSE(installService(scm, "/a/x", fast()));
  EXPECT_FALSE(uninstallService(
      scm, [](auto&) -> Result<void> { return {}; }, fast()));
}

TEST(UninstallService, RemovesRuleAndServiceOrDoesNothing) {
  std::vector<std::vector<std::string>> runs;
  NetshFn netsh = [&](const std::vector<std::string>& a) -> Result<void> {
    runs.push_back(a);
    // Removal succeeds although netsh fails: a rule that is already gone must not block it.
    return fail(Error("netsh: exit status 1: Aucune règle ne correspond"));
  };
  FakeScm absent;
  ASSERT_TRUE(uninstallService(absent, netsh, fast()));
  EXPECT_TRUE(runs.empty());

  FakeScm scm;
  ASSERT_TRUE(installService(scm, "/a/x", fast()));
  ASSERT_TRUE(uninstallService(scm, netsh, fast()));
  EXPECT_FALSE(scm.exists("VarloService"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule",
                                               "name=Varlo - partage de fichiers"}));
}

TEST(FilesFirewall, DeletesThenAddsOneRuleForTheVpnRange) {
  std::vector<std::vector<std::string>> runs;
  NetshFn netsh = [&](const std::vector<std::string>& a) -> Result<void> {
    runs.push_back(a);
    // The third argument is the verb. The delete fails as on a first run, and the add must still
    // follow.
    if (a[2] == "delete") return fail(Error("netsh: exit status 1: Aucune règle"));
    return {};
  };
  ASSERT_TRUE(allowFilesFirewall("/opt/Varlo/varlo-service", netsh));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{
                         "advfirewall", "firewall", "add", "rule",
                         "name=Varlo - partage de fichiers", "dir=in", "action=allow",
                         "protocol=TCP", "localport=47812", "remoteip=100.64.0.0/10",
                         "program=/opt/Varlo/varlo-service", "profile=any", "enable=yes"}));
}

}  // namespace
}  // namespace varlo::service
