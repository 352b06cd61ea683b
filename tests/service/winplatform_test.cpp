// winPlatform end to end on the Linux stand-ins: the file-backed registry in a
// temporary root, and stand-in executables (shell scripts) where SystemRoot and
// ProgramFiles point, which record their arguments one per line.
#include "service/winplatform.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "service/netsh.h"
#include "service/tools.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::service {
namespace {

using testsupport::readText;
using testsupport::writeText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegView;
using platform::ServiceStatus;
using Args = std::vector<std::string>;

// A stand-in program: records each run's arguments in "<path>.args" (one per line,
// a line "--" after each run) and its pid in "<path>.pid", then runs `body`.
void writeStandIn(const fs::path& p, std::string_view body, bool executable = true) {
  // The script appends to "$0.args", so runs pile up until a test removes that file, but it
  // overwrites "$0.pid", which holds the latest run alone. Arguments are written before the pid,
  // so once the pid file has content the argument list is complete. A body that starts with `exec`
  // keeps the same pid, because the shell is replaced and no child is started.
  writeText(p, fmt::format("#!/bin/sh\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
                           "echo -- >> \"$0.args\"\n"
                           "echo $$ > \"$0.pid\"\n"
                           "{}\n",
                           body));
  // Without the execute bit the script can't be started as it is, which lets a test prove that the
  // code under test sets the bit itself.
  fs::permissions(
      p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// The argument lists of the runs a stand-in recorded, in order.
std::vector<Args> runsOf(const fs::path& p) {
  // Each "--" line closes a run, so a run without arguments gives an empty list. An argument that
  // is itself "--" or holds a line break would be split, so tests must not pass such values. Lines
  // after the last "--" are dropped.
  std::vector<Args> runs;
  std::istringstream in(readText(p.string() + ".args"));
  Args current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      runs.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return runs;
}

// Waits (bounded) until `p` exists.
bool waitForFile(const fs::path& p, Duration limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // The shell creates the file before `echo` fills it. Without the size check a reader could get
    // an empty pid file, and std::stoi would throw.
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Ends the stand-in run whose pid it recorded (a process this test started).
void killStandIn(const fs::path& p) {
  // If the program never recorded a pid there is nothing to end, so after the wait this returns
  // quietly.
  if (!waitForFile(p.string() + ".pid")) return;
  pid_t pid = std::stoi(readText(p.string() + ".pid"));
  // kill() treats 0 and negative numbers as process groups or as every process it may signal, and
  // 1 is init, so such values are never passed on.
  if (pid > 1) ::kill(pid, SIGKILL);
}

// Signal 0 checks that the process exists without sending anything. A process that has ended but
// was not yet waited for still counts as alive, so a false result for a child also shows that it
// was reaped.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// An in-memory service manager that records its calls.
struct FakeServices : platform::ServiceManager {
  // Holds connect, stop and start in call order. exists() and query() leave no trace, so a test
  // can compare the whole list however often the state is polled.
  std::vector<std::string> calls;
  std::map<std::string, ServiceStatus> states;
  // When set, connect() fails with this error; the attempt is still recorded.
  std::optional<Error> unreachable;

  Result<void> connect() override {
    calls.push_back("connect");
    if (unreachable) return fail(*unreachable);
    return {};
  }
  bool exists(const std::string& n) override { return states.count(n) > 0; }
  Result<void> create(const platform::ServiceConfig&) override { return {}; }
  Result<void> changeConfig(const platform::ServiceConfig&) override { return {}; }
  Result<void> setRecovery(const std::string&, const platform::RecoveryActions&) override {
    return {};
  }
  Result<void> sendStop(const std::string& n) override {
    calls.push_back("stop " + n);
    // The service is stopped at once, so a caller that polls query() sees the final state on its
    // first look. Indexing also adds an unknown name, after which exists() reports it as present.
    states[n] = ServiceStatus::kStopped;
    return {};
  }
  Result<ServiceStatus> query(const std::string& n) override {
    // The check comes first because indexing the map would add the missing service.
    if (!exists(n)) return fail(platform::ErrServiceNotFound);
    return states[n];
  }
  Result<void> start(const std::string& n) override {
    // Recorded before the existence check, so a failed start shows up in the list as well.
    calls.push_back("start " + n);
    if (!exists(n)) return fail(platform::ErrServiceNotFound);
    states[n] = ServiceStatus::kRunning;
    return {};
  }
  Result<void> markForDeletion(const std::string&) override { return {}; }
};

class WinPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both program folders and the Windows folder point below the test's own temporary root, so no
    // lookup through these variables reaches a real installation.
    env_ = std::make_unique<platform::ScopedEnvironment>(
        std::map<std::string, std::optional<std::string>>{
            {"SystemRoot", (root_ / "Windows").string()},
            {"ProgramFiles", (root_ / "pf").string()},
            {"ProgramFiles(x86)", (root_ / "pf86").string()},
        });
    registry_ = platform::openFileRegistry((root_ / "registry").string());
    opts_.dir = (root_ / "service").string();
    opts_.sessionsDir = (root_ / "sessions").string();
    fs::create_directories(opts_.dir);
  }

  // Ends the environment override before the registry and the temporary directory, which go later
  // with the fixture's other members.
  void TearDown() override { env_.reset(); }

  // Builds a new object from the current opts_ on each call, so a test can change an option
  // between two calls and have it take effect. The registry and the fake services stay the same,
  // so state carries over from call to call within a test.
  winPlatform plat() { return winPlatform(*registry_, platform::systemRunner(), services_, opts_); }

  fs::path system32(std::string_view exe) const { return root_ / "Windows" / "System32" / exe; }
  fs::path rustdesk(std::string_view pf = "pf") const {
    return root_ / pf / "RustDesk" / "rustdesk.exe";
  }

  // Also used on keys that already exist, to add a value to them. A failed ASSERT leaves this
  // helper, not the test that called it.
  void setString(RegView view, const std::string& key, const std::string& name,
                 const std::string& value) {
    auto k = registry_->createKey(view, key);
    ASSERT_TRUE(k) << k.error().message();
    ASSERT_TRUE((*k)->setString(name, value));
  }

  // Must be declared before root_, which is initialised from it. As the first member it is also
  // destroyed last, after the registry whose files lie inside it.
  testsupport::TempDir tmp_{"varlo-winplatform"};
  fs::path root_ = tmp_.path();
  std::unique_ptr<platform::ScopedEnvironment> env_;
  std::unique_ptr<platform::Registry> registry_;
  FakeServices services_;
  WinPlatformOptions opts_;
};

// ---- Uninstall entries ----

struct Entry {
  RegView view;
  std::string subkey;
  // nullopt leaves the value out of the registry, while "" writes an empty one; the cases tell the
  // two apart.
  std::optional<std::string> displayName, displayVersion;
};

struct VersionCase {
  const char* what;
  std::string name;
  std::vector<Entry> entries;
  // Empty when no version is to be found.
  std::string want;
};

// In the first row, A has the right name but an empty version and B has a version but another
// name, so the search moves on to the 32-bit view and C gives "0.28.4". When both views hold a
// usable entry, the 64-bit one wins.
TEST_F(WinPlatformTest, InstalledVersionSearchesThe64ThenThe32BitView) {
  const std::vector<VersionCase> cases = {
      {"empty DisplayVersion skipped, 32-bit entry found after it",
       "netbird",
       {{RegView::k64, "A", "NetBird", ""},
        {RegView::k64, "B", "Other", "9.9"},
        {RegView::k32, "C", "NetBird 0.28", "0.28.4"}},
       "0.28.4"},
      {"32-bit view only", "rustdesk", {{RegView::k32, "{GUID}", "RustDesk", "1.3.2"}}, "1.3.2"},
      {"64-bit view first",
       "rustdesk",
       {{RegView::k64, "R", "RustDesk", "1.4.0"}, {RegView::k32, "R", "RustDesk", "1.3.2"}},
       "1.4.0"},
      {"display name prefix in any case",
       "tightvnc",
       {{RegView::k64, "T", "tightvnc 2.8.81 (64-bit)", "2.8.81.0"}},
       "2.8.81.0"},
      {"name must begin with it", "netbird", {{RegView::k64, "X", "Not NetBird", "1.0"}}, ""},
      {"missing values", "netbird", {{RegView::k64, "N", "NetBird", std::nullopt}}, ""},
      {"nothing installed", "netbird", {}, ""},
      {"varlo has no uninstall name", "varlo", {{RegView::k64, "V", "varlo", "1.0"}}, ""},
      {"outside the catalogue", "putty", {{RegView::k64, "P", "putty", "0.8"}}, ""},
  };
  // Each row starts with both views emptied, or entries of the row before could match. The
  // deletion results are ignored because there may be nothing to delete yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)registry_->deleteKey(RegView::k64, "SOFTWARE");
    (void)registry_->deleteKey(RegView::k32, "SOFTWARE");
    for (const auto& e : c.entries) {
      std::string key = std::string(kUninstallKey) + "\\" + e.subkey;
      ASSERT_TRUE(registry_->createKey(e.view, key));
      if (e.displayName) setString(e.view, key, "DisplayName", *e.displayName);
      if (e.displayVersion) setString(e.view, key, "DisplayVersion", *e.displayVersion);
    }
    EXPECT_EQ(plat().InstalledVersion(c.name), c.want);
  }
}

// An edition that begins with "Core", in any case, has no host. "ServerStandardCore" has the word
// at its end and so counts as having one. An empty or missing value, or a missing key, also gives
// true: the host is denied only on positive evidence.
TEST_F(WinPlatformTest, HasRDPHostExceptOnCoreEditions) {
  struct Case {
    std::optional<std::string> edition;  // nullopt: no EditionID value
    bool keyExists;
    bool want;
  };
  const Case cases[] = {
      {"Core", true, false},        {"CoreSingleLanguage", true, false}, {"cOREn", true, false},
      {"Professional", true, true}, {"ServerStandardCore", true, true},  {"", true, true},
      {std::nullopt, true, true},   {std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition.value_or("<none>"));
    (void)registry_->deleteKey(RegView::k64, "SOFTWARE");
    // Kept apart from the edition so that a key without an EditionID value and a missing key are
    // both covered.
    if (c.keyExists) {
      ASSERT_TRUE(registry_->createKey(RegView::k64, kEditionKey));
    }
    if (c.edition) setString(RegView::k64, kEditionKey, "EditionID", *c.edition);
    EXPECT_EQ(plat().HasRDPHost(), c.want);
  }
}

// ---- Installers ----

TEST_F(WinPlatformTest, RunInstallerStartsTheProgramOfItsRule) {
  writeStandIn(system32("msiexec.exe"), "exit 0");
  fs::path updates = fs::path(opts_.dir) / "updates";
  struct Case {
    std::string name, file;
    // Follows the file's extension in these rows, whatever its case: ".MSI" goes through msiexec
    // just as ".msi" does.
    bool viaMsiexec;
    Args args;  // after the program; for msiexec after "/i", path
  };
  const Case cases[] = {
      {"netbird", "netbird-0.28.exe", false, {"/S"}},
      {"netbird", "netbird-0.28.MSI", true, {"/qn", "/norestart"}},
      {"rustdesk", "rustdesk-1.3.exe", false, {"--silent-install"}},
      {"varlo", "varlo-0.6.0.msi", true, {"/qn", "/norestart"}},
  };
  // Shortens the wait after the rustdesk row, which would otherwise slow the test by the default
  // pause.
  opts_.rustdeskInstallPause = 1ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path installer = updates / c.file;
    // Downloaded installers are plain files: RunInstaller makes them executable.
    writeStandIn(installer, "exit 0", /*executable=*/false);
    fs::remove(system32("msiexec.exe").string() + ".args");
    ASSERT_TRUE(plat().RunInstaller(c.name, installer.string()));
    if (c.viaMsiexec) {
      Args want = {"/i", installer.string()};
      want.insert(want.end(), c.args.begin(), c.args.end());
      // The record is read right after RunInstaller returns, so this also depends on the call
      // having waited for the program to end.
      EXPECT_EQ(runsOf(system32("msiexec.exe")), std::vector<Args>{want});
      // The package is handed to msiexec and must not be started itself.
      EXPECT_FALSE(fs::exists(installer.string() + ".args"));
    } else {
      EXPECT_EQ(runsOf(installer), std::vector<Args>{c.args});
    }
  }
}

// The component decides here, not the extension: an ".exe" path still goes to msiexec. The
// installer file is never created, since its path is just passed along as an argument.
TEST_F(WinPlatformTest, TightVNCInstallsThroughMsiexecWithFreshPasswords) {
  writeStandIn(system32("msiexec.exe"), "exit 0");
  std::string path = (root_ / "tightvnc-2.8.exe").string();
  ASSERT_TRUE(plat().RunInstaller("tightvnc", path));
  auto runs = runsOf(system32("msiexec.exe"));
  ASSERT_EQ(runs.size(), 1u);
  Args& a = runs[0];
  // Checked with ASSERT because the fixed positions 11 and 15 are read next.
  ASSERT_EQ(a.size(), 20u);
  std::string viewing = a[11], control = a[15];
  ASSERT_TRUE(viewing.starts_with("VALUE_OF_PASSWORD="));
  ASSERT_TRUE(control.starts_with("VALUE_OF_CONTROLPASSWORD="));
  // 18 and 25 are the lengths of the two property prefixes including "=", so the bare passwords
  // remain.
  viewing = viewing.substr(18);
  control = control.substr(25);
  for (const std::string& pw : {viewing, control}) {
    EXPECT_EQ(pw.size(), 8u);
    EXPECT_EQ(pw.find_first_not_of(kVNCAlphabet), std::string::npos) << pw;
  }
  // Guards against one generated value being used for both the viewing and the control password.
  EXPECT_NE(viewing, control);
  // The generated values differ from run to run, so they are masked to let the whole list be
  // compared exactly, order included.
  a[11] = "VALUE_OF_PASSWORD=*";
  a[15] = "VALUE_OF_CONTROLPASSWORD=*";
  const Args want = {
      "/i",
      path,
      "/qn",
      "/norestart",
      "ADDLOCAL=Server",
      "SERVER_REGISTER_AS_SERVICE=1",
      "SERVER_ADD_FIREWALL_EXCEPTION=0",
      "SERVER_ALLOW_SAS=1",
      "SET_USEVNCAUTHENTICATION=1",
      "VALUE_OF_USEVNCAUTHENTICATION=1",
      "SET_PASSWORD=1",
      "VALUE_OF_PASSWORD=*",
      "SET_USECONTROLAUTHENTICATION=1",
      "VALUE_OF_USECONTROLAUTHENTICATION=1",
      "SET_CONTROLPASSWORD=1",
      "VALUE_OF_CONTROLPASSWORD=*",
      "SET_ACCEPTHTTPCONNECTIONS=1",
      "VALUE_OF_ACCEPTHTTPCONNECTIONS=0",
      "SET_IPACCESSCONTROL=1",
      "VALUE_OF_IPACCESSCONTROL=100.64.0.0-100.127.255.255:0,0.0.0.0-255.255.255.255:1"};
  EXPECT_EQ(a, want);
}

// The installer's own exit code reaches the caller as text. The second call uses the same existing
// file, so the refusal can come from the component name alone.
TEST_F(WinPlatformTest, RunInstallerReportsExitStatusAndRefusesUnknownComponents) {
  fs::path installer = root_ / "netbird.exe";
  writeStandIn(installer, "exit 3");
  auto r = plat().RunInstaller("netbird", installer.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 3");

  auto unknown = plat().RunInstaller("putty", installer.string());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "composant inconnu");
}

TEST_F(WinPlatformTest, ClientInstallerIsStartedDetachedAndNotWaitedFor) {
  fs::path installer = root_ / "varlo-0.7.0.exe";
  // With `exec` the recorded pid is that of the sleep itself, so killing it leaves no orphan
  // behind.
  writeStandIn(installer, "exec sleep 30");
  auto start = Clock::now();
  ASSERT_TRUE(plat().RunInstaller("varlo", installer.string()));
  // The bound is far below the 30 seconds the program runs, so a call that waited for it would
  // fail here.
  EXPECT_LT(Clock::now() - start, 5s);
  // The call doesn't wait for the program, which may not have written its pid yet when it returns.
  ASSERT_TRUE(waitForFile(installer.string() + ".pid"));
  pid_t pid = std::stoi(readText(installer.string() + ".pid"));
  EXPECT_TRUE(alive(pid));        // still running: the updater did not wait
  // A process whose session id equals its own pid leads that session, so it doesn't share the
  // session or process group of the process that started it.
  EXPECT_EQ(::getsid(pid), pid);  // in a session of its own
  EXPECT_EQ(runsOf(installer), std::vector<Args>{{"/S"}});
  killStandIn(installer);
}

// Reaching the limit counts as success, and the installer is left running. With a 300 ms limit and
// a 200 ms pause the call must take at least 500 ms, which proves that the two follow each other.
TEST_F(WinPlatformTest, RustDeskInstallerThatNeverEndsReturnsAfterTheLimitAndThePause) {
  fs::path installer = root_ / "rustdesk-1.3.exe";
  writeStandIn(installer, "exec sleep 30");
  opts_.installerLimit = 300ms;
  opts_.rustdeskInstallPause = 200ms;
  auto start = Clock::now();
  auto r = plat().RunInstaller("rustdesk", installer.string());
  auto took = Clock::now() - start;
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_GE(took, 500ms);  // the limit, then the pause
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(waitForFile(installer.string() + ".pid"));
  EXPECT_TRUE(alive(std::stoi(readText(installer.string() + ".pid"))));  // left running
  killStandIn(installer);
}

// ---- RustDesk ----

TEST_F(WinPlatformTest, RustDeskIsLookedForUnderProgramFilesThenX86) {
  EXPECT_EQ(plat().RustDeskID().error().message(), "rustdesk.exe introuvable");
  writeStandIn(rustdesk("pf86"), "echo ' 111 222 333 '");
  EXPECT_EQ(rustdeskExe().value(), rustdesk("pf86").string());
  // Blanks around the output are trimmed but those inside are kept: ' 111 222 333 ' becomes "111
  // 222 333".
  EXPECT_EQ(plat().RustDeskID().value(), "111 222 333");
  // Both copies now exist, and the one under ProgramFiles takes precedence over the x86 one.
  writeStandIn(rustdesk("pf"), "printf '  444555666\\n\\n'");
  EXPECT_EQ(rustdeskExe().value(), rustdesk("pf").string());
  EXPECT_EQ(plat().RustDeskID().value(), "444555666");
  EXPECT_EQ(runsOf(rustdesk("pf")), std::vector<Args>{{"--get-id"}});
}

// Success takes both a zero exit status and "Done" in the output. "Permission denied" with status
// 0 fails and is quoted in the error, while "Done" with status 2 fails with the status.
TEST_F(WinPlatformTest, SetRustDeskPasswordNeedsDone) {
  struct Case {
    std::string body;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {"echo 'Done!'", ""},
      {"echo 'Permission denied'", "rustdesk : Permission denied"},
      {"echo Done; exit 2", "exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Removes the record of the previous row, since the same path is used for each.
    fs::remove(rustdesk().string() + ".args");
    writeStandIn(rustdesk(), c.body);
    auto r = plat().SetRustDeskPassword("pw-123");
    EXPECT_EQ(r ? "" : r.error().message(), c.wantError);
    EXPECT_EQ(runsOf(rustdesk()), (std::vector<Args>{{"--password", "pw-123"}}));
  }
}

TEST_F(WinPlatformTest, RustDeskRunsThatHangAreKilledAtTheLimit) {
  opts_.rustdeskRunLimit = 300ms;
  writeStandIn(rustdesk(), "exec sleep 30");
  auto start = Clock::now();
  // The configuration counts as applied when RustDesk is still running at the limit.
  EXPECT_TRUE(plat().ApplyRustDeskConfig("=0nI"));
  ASSERT_TRUE(waitForFile(rustdesk().string() + ".pid"));
  // Read before the next run, which overwrites the pid file.
  pid_t pid = std::stoi(readText(rustdesk().string() + ".pid"));
  // The run was killed and also reaped, for an unreaped child would still answer signal 0.
  EXPECT_FALSE(alive(pid));
  // The ID call, though, fails.
  EXPECT_FALSE(plat().RustDeskID());
  // Two runs of 30 seconds each would break this bound if either were waited out.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(runsOf(rustdesk()), (std::vector<Args>{{"--config", "=0nI"}, {"--get-id"}}));

  // A run that ends by itself with a failing status is an error, unlike one still running at the
  // limit.
  writeStandIn(rustdesk(), "exit 1");
  auto r = plat().ApplyRustDeskConfig("=0nI");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
}

// ---- TightVNC ----

TEST_F(WinPlatformTest, ConfigureVNCWritesTheSettingsTheRuleAndRestartsTheService) {
  writeStandIn(system32("netsh.exe"), "exit 0");
  // The restart needs the service to be known; without this entry the fake answers
  // ErrServiceNotFound.
  services_.states[kTightVNCService] = ServiceStatus::kRunning;
  auto r = plat().ConfigureVNC("s3cretPw");
  ASSERT_TRUE(r) << r.error().message();

  auto key = registry_->openKey(RegView::k64, kTightVNCKey);
  ASSERT_TRUE(key);
  const std::map<std::string, std::uint32_t> dwords = {
      {"UseVncAuthentication", 1},     {"AcceptRfbConnections", 1}, {"RfbPort", 5900},
      {"AcceptHttpConnections", 0},    {"AllowLoopback", 0},        {"LoopbackOnly", 0},
      {"UseControlAuthentication", 1}, {"RemoveWallpaper", 1}};
  for (const auto& [name, value] : dwords) {
    // 99 is none of the expected numbers, so a missing value shows up as a mismatch, even where 0
    // is expected.
    EXPECT_EQ((*key)->getDword(name).value_or(99), value) << name;
  }
  EXPECT_EQ((*key)->getString("IpAccessControl").value_or(""),
            "100.64.0.0-100.127.255.255:0,0.0.0.0-255.255.255.255:1");
  auto obfuscated = vncObfuscate("s3cretPw").value();
  EXPECT_EQ((*key)->getBinary("Password").value_or(std::vector<std::uint8_t>{}),
            std::vector<std::uint8_t>(obfuscated.begin(), obfuscated.end()));
  auto control = (*key)->getBinary("ControlPassword");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->size(), 8u);
  // ConfigureVNC receives one password only; the control password has to be a different one.
  EXPECT_NE(*control, std::vector<std::uint8_t>(obfuscated.begin(), obfuscated.end()));

  const std::string rule = "name=Varlo - VNC (contrôle dans le navigateur)";
  const std::vector<Args> want = {
      {"advfirewall", "firewall", "delete", "rule", rule},
      {"advfirewall", "firewall", "add", "rule", rule, "dir=in", "action=allow", "protocol=TCP",
       "localport=5900", "remoteip=100.64.0.0/10",
       "program=" + (root_ / "pf" / "TightVNC" / "tvnserver.exe").string(), "profile=any",
       "enable=yes"}};
  EXPECT_EQ(runsOf(system32("netsh.exe")), want);
  EXPECT_EQ(services_.calls,
            (std::vector<std::string>{"connect", "stop tvnserver", "start tvnserver"}));
}

// No service state is set, so the failure comes at the service step, after the settings and the
// rule are in place. They stay there: the error doesn't undo them.
TEST_F(WinPlatformTest, ConfigureVNCWithoutTheServiceStillWritesSettingsAndRule) {
  writeStandIn(system32("netsh.exe"), "exit 0");
  auto r = plat().ConfigureVNC("pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("service TightVNC introuvable : "))
      << r.error().message();
  // The message gains a prefix, yet the original error can still be recognised inside it.
  EXPECT_TRUE(isError(r.error(), platform::ErrServiceNotFound));
  // One run for the deletion and one for the addition.
  EXPECT_EQ(runsOf(system32("netsh.exe")).size(), 2u);
  auto key = registry_->openKey(RegView::k64, kTightVNCKey);
  ASSERT_TRUE(key);
  EXPECT_TRUE((*key)->getBinary("Password"));
}

TEST_F(WinPlatformTest, ConfigureVNCFailures) {
  // The deletion may fail (no rule yet); the addition's failure is the result.
  writeStandIn(system32("netsh.exe"),
               "if [ \"$3\" = add ]; then echo '  Une règle existe déjà.  '; exit 1; fi; exit 1");
  services_.states[kTightVNCService] = ServiceStatus::kStopped;
  auto r = plat().ConfigureVNC("pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "netsh: exit status 1: Une règle existe déjà.");
  // A failed rule ends the work before the service manager is even contacted, so the service is
  // not restarted.
  EXPECT_TRUE(services_.calls.empty());

  // Without a service manager (no systemd here), a clean error.
  writeStandIn(system32("netsh.exe"), "exit 0");
  // netsh now succeeds, so the call gets as far as connect(), whose error comes back without a
  // prefix.
  services_.unreachable = Error("gestionnaire de services introuvable (systemd absent)");
  r = plat().ConfigureVNC("pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gestionnaire de services introuvable (systemd absent)");
}

TEST(NetshTest, RunsNetshOfTheSystemFolder) {
  testsupport::TempDir tmp{"varlo-netsh"};
  const fs::path& root = tmp.path();
  fs::path exe = root / "System32" / "netsh.exe";
  writeStandIn(exe, "echo out; echo err >&2; exit 0");
  {
    platform::ScopedEnvironment env({{"SystemRoot", root.string()}});
    EXPECT_TRUE(netsh({"a b", "c"}));
    // "a b" arrives as one argument: the list is passed on without being split at blanks.
    EXPECT_EQ(runsOf(exe), (std::vector<Args>{{"a b", "c"}}));
    writeStandIn(exe, "echo out; echo err >&2; exit 4");
    auto r = netsh({"x"});
    ASSERT_FALSE(r);
    // The error quotes both output streams, with the final line break trimmed.
    EXPECT_EQ(r.error().message(), "netsh: exit status 4: out\nerr");
  }
  {
    // nullopt removes the variable. The call must still return an error, whose wording after the
    // prefix is left open.
    platform::ScopedEnvironment env({{"SystemRoot", std::nullopt}});
    auto r = netsh({"x"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("netsh: ")) << r.error().message();
  }
}

// ---- Processes and sessions ----

TEST_F(WinPlatformTest, AppRunningLooksForTheClientsProcessName) {
  // A copy of sleep under a name of its own, in mixed case.
  std::string name = fmt::format("VaRlo{}", ::getpid() % 100000);
  // Lower case here and mixed case in the file name, so the lookup has to ignore case to find it.
  opts_.appProcessName = "varlo" + std::to_string(::getpid() % 100000);
  EXPECT_FALSE(plat().AppRunning());
  fs::copy_file("/bin/sleep", root_ / name);
  auto proc = platform::startProcess((root_ / name).string(), {"30"});
  ASSERT_TRUE(proc);
  EXPECT_TRUE(plat().AppRunning());
  ASSERT_TRUE((*proc)->kill());
  // Waiting reaps the process; a killed but unreaped one would still be listed under its name and
  // could disturb the last check.
  ASSERT_TRUE((*proc)->wait(5s));
  EXPECT_FALSE(plat().AppRunning());
}

TEST_F(WinPlatformTest, LaunchAppNeedsAGraphicalSession) {
  auto r = plat().LaunchApp();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "aucune session ouverte");

  // A text session, or one on no seat, is no graphical session.
  writeText(root_ / "sessions" / "3",
            fmt::format("UID={}\nACTIVE=1\nSEAT=seat0\nTYPE=tty\n", ::getuid()));
  // Session 3 has a seat but is a text session; session 4 is graphical but has no seat. Both are
  // active and belong to the current user, so neither of those can be the reason for the refusal.
  writeText(root_ / "sessions" / "4",
            fmt::format("UID={}\nACTIVE=1\nTYPE=x11\nDISPLAY=:7\n", ::getuid()));
  EXPECT_EQ(plat().LaunchApp().error().message(), "aucune session ouverte");
}

TEST_F(WinPlatformTest, LaunchAppStartsTheClientInTheUsersSession) {
  // Meets every condition the previous test left unmet: active, on a seat and graphical. It
  // belongs to the user who runs the test, so no change of user is needed.
  writeText(root_ / "sessions" / "2",
            fmt::format("UID={}\nUSER=me\nACTIVE=1\nSTATE=active\nSEAT=seat0\nTYPE=x11\n"
                        "DISPLAY=:42\n",
                        ::getuid()));
  fs::path client = fs::path(opts_.dir) / "Varlo";
  // Written aside then renamed, so the file is never seen half written.
  writeStandIn(client,
               "{ echo \"DISPLAY=$DISPLAY\"; pwd; } > \"$0.env.part\" && mv \"$0.env.part\" \"$0.env\"");
  ASSERT_TRUE(plat().LaunchApp());
  ASSERT_TRUE(waitForFile(client.string() + ".env"));
  // DISPLAY comes from the session file, not from the test's own environment, and the client's
  // working directory is the service's directory.
  EXPECT_EQ(readText(client.string() + ".env"), "DISPLAY=:42\n" + opts_.dir + "\n");
  EXPECT_EQ(runsOf(client), std::vector<Args>{{"--updated"}});

  // Without the client file the session is still found, so the error now comes from starting the
  // program.
  fs::remove(client);
  auto r = plat().LaunchApp();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("démarrage de ")) << r.error().message();
}

// ---- Signatures ----

TEST(SignerNameTest, ParsesTheSignerOfTheReport) {
  const std::string report =
      "Signature Index: 0  (Primary Signature)\n"
      "Signer's certificate:\n"
      "\t------------------\n"
      "\tSigner #0:\n"
      "\t\tSubject: /C=FR/O=Exemple \\xC3\\xA9diteur/CN=Exemple SAS\n"
      "\t\tIssuer : /CN=Test Root CA\n";
  // The report holds the accented letter as the escaped text \xC3\xA9; the parser turns these two
  // bytes back into UTF-8.
  EXPECT_EQ(osslsigncodeSigner(report).value(), "/C=FR/O=Exemple éditeur/CN=Exemple SAS");
  EXPECT_EQ(osslsigncodeSigner("No signature found\n"), std::nullopt);

  struct Case {
    std::string subject, want;
  };
  // CN wins over O, OU also wins over O, and an e-mail address serves when it is all there is; a
  // country alone gives no name. A slash starts a new field only if a key and "=" follow, so
  // "AC/DC Software" stays whole.
  const Case cases[] = {
      {"/C=DE/O=Example GmbH/CN=Example Software", "Example Software"},
      {"/C=DE/O=Example GmbH/OU=Tools", "Tools"},
      {"/C=DE/O=Example GmbH", "Example GmbH"},
      {"/emailAddress=dev@example.org", "dev@example.org"},
      {"/CN=AC/DC Software/O=x", "AC/DC Software"},
      {"/C=DE", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(simpleDisplayName(c.subject), c.want) << c.subject;
}

// Signs a minimal PE file with a throw-away certificate authority (openssl and
// osslsigncode, both Debian packages of the build).
class SignatureTest : public WinPlatformTest {
 protected:
  // Runs once for the suite, as generating keys is slow. If a tool is missing it returns with
  // ready_ still false, and SetUp then skips each test.
  static void SetUpTestSuite() {
    if (::access("/usr/bin/osslsigncode", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) {
      return;
    }
    signDir_ = std::make_unique<testsupport::TempDir>("varlo-sign");
    dir_ = signDir_->path();
    auto sh = [](const std::string& script) {
      platform::ProcessOptions popts;
      // Both streams are captured together so that a failing script's own messages appear in the
      // test output.
      popts.capture = platform::Capture::kCombined;
      auto out = platform::run(Context(), "/bin/sh", {"-c", script}, popts);
      EXPECT_TRUE(out.ok()) << script << "\n" << out.stdOut;
      return out.ok();
    };
    writeText(dir_ / "unsigned.exe", minimalPE());
    writeText(dir_ / "ext.cnf",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=codeSigning\n");
    // Creates a root certificate, has it issue a code-signing certificate, and signs the PE file
    // with that one. The commands are joined by "&&", so ready_ becomes true only if each step
    // worked. The CN given here is the signer name PublisherRule expects.
    ready_ = sh(
        fmt::format("cd '{}' && "
                    "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
                    "-subj '/CN=Varlo Test Root' -addext 'basicConstraints=critical,CA:TRUE' "
                    "-addext 'keyUsage=critical,keyCertSign' && "
                    "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr "
                    "-subj '/C=DE/O=Example Software GmbH/CN=Example Software GmbH' && "
                    "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out leaf.pem -days 30 -extfile ext.cnf && "
                    "osslsigncode sign -certs leaf.pem -key leaf.key -n Test -in unsigned.exe "
                    "-out signed.exe",
                    dir_.string()));
  }
  static void TearDownTestSuite() { signDir_.reset(); }
  void SetUp() override {
    WinPlatformTest::SetUp();
    if (!ready_) GTEST_SKIP() << "osslsigncode or openssl missing (scripts/install-deps)";
    // Names the throw-away root as the authority to check against; without it the signature leads
    // to an unknown root and is refused.
    opts_.authenticodeCAFile = (dir_ / "ca.pem").string();
  }

  // The smallest PE image osslsigncode accepts: headers and one section.
  static std::string minimalPE() {
    // 1024 bytes are two blocks of 0x200: the headers in the first, the content of the single
    // section in the second.
    std::string pe(1024, '\0');
    // PE numbers are little-endian, so the low byte goes first: 0x0102 is stored as 02 01.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
      pe[at] = static_cast<char>(v & 0xff);
      pe[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) pe[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    pe[0] = 'M';
    pe[1] = 'Z';
    // Offset 0x3c of the DOS header says where the PE signature is, here directly after that
    // 64-byte header.
    put32(0x3c, 64);
    // The length is given explicitly because the text contains zero bytes, at which a plain
    // literal would end.
    pe.replace(64, 4, std::string("PE\0\0", 4));
    put16(68, 0x14c);   // i386
    put16(70, 1);       // one section
    put16(84, 224);     // optional header size
    put16(86, 0x0102);  // executable, 32-bit
    // The 4-byte signature at 64 and the 20-byte file header at 68 end at 88, where the optional
    // header begins.
    const std::size_t opt = 88;
    put16(opt, 0x10b);  // PE32
    put32(opt + 16, 0x1000);
    put32(opt + 28, 0x400000);
    put32(opt + 32, 0x1000);
    put32(opt + 36, 0x200);
    put16(opt + 40, 4);
    put16(opt + 48, 4);
    put32(opt + 56, 0x2000);
    put32(opt + 60, 0x200);
    put16(opt + 68, 3);
    // Sixteen directories of 8 bytes after the first 96 bytes make 224, the optional header size
    // declared above. The two numbers must change together.
    put32(opt + 92, 16);  // data directories
    // The section table follows the optional header, at 88 + 224 = 312. Its one entry of 40 bytes
    // ends at 352, still inside the first 0x200 bytes.
    const std::size_t sec = opt + 224;
    pe.replace(sec, 5, ".text");
    put32(sec + 8, 0x200);
    put32(sec + 12, 0x1000);
    put32(sec + 16, 0x200);
    // The section's content starts at file offset 0x200 and is loaded at 0x1000, which is also the
    // entry point, so the byte written at 0x200 below is the first one the entry point refers to.
    put32(sec + 20, 0x200);
    put32(sec + 36, 0x60000020);
    pe[0x200] = static_cast<char>(0xc3);
    return pe;
  }

  // Static because the suite's setup runs before any fixture object exists. The tests share these
  // files and must not change them; altered copies go into root_.
  static inline std::unique_ptr<testsupport::TempDir> signDir_;
  static inline fs::path dir_;
  static inline bool ready_ = false;
};

// The comparison ignores case and accepts a part of the signer's name: "example SOFTWARE" matches
// "Example Software GmbH". A mismatch names both the signer found and the publisher expected.
TEST_F(SignatureTest, PublisherRule) {
  std::string signedExe = (dir_ / "signed.exe").string();
  struct Case {
    std::string publisher, wantError;
  };
  const Case cases[] = {
      {"", ""},
      {"Example Software GmbH", ""},
      {"example SOFTWARE", ""},
      {"Other Corp", "signé par \"Example Software GmbH\", attendu \"Other Corp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publisher);
    auto r = plat().CheckSignature(signedExe, c.publisher);
    EXPECT_EQ(r ? "" : r.error().message(), c.wantError);
  }
  // An empty publisher accepts without looking at the file at all.
  EXPECT_TRUE(plat().CheckSignature((root_ / "missing.exe").string(), ""));
}

TEST_F(SignatureTest, RefusesUnsignedAlteredAndUntrustedFiles) {
  std::string altered = (root_ / "altered.exe").string();
  std::string content = readText(dir_ / "signed.exe");
  // 0x205 lies in the section's content, which was zero there, so the headers and the signature
  // itself stay intact but the signed digest no longer fits.
  content[0x205] = static_cast<char>(0x90);
  writeText(altered, content);
  struct Case {
    std::string what, path, caFile;
  };
  // Each row has a single defect; the third, for instance, is the correctly signed file with no
  // authority given.
  const Case cases[] = {
      {"unsigned", (dir_ / "unsigned.exe").string(), (dir_ / "ca.pem").string()},
      {"altered", altered, (dir_ / "ca.pem").string()},
      {"untrusted root", (dir_ / "signed.exe").string(), ""},
      {"missing file", (root_ / "none.exe").string(), (dir_ / "ca.pem").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opts_.authenticodeCAFile = c.caFile;
    // "Example" is part of the real signer's name, so the refusal has to come from the signature
    // check. An empty publisher would skip that check altogether.
    auto r = plat().CheckSignature(c.path, "Example");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("signature invalide : ")) << r.error().message();
  }
  // The file is validly signed and the authority left by the last row is the right one, so the
  // missing tool is the sole cause. Being unable to check counts as a refusal.
  opts_.osslsigncode = (root_ / "no-such-tool").string();
  auto r = plat().CheckSignature((dir_ / "signed.exe").string(), "Example");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("signature invalide : osslsigncode : "))
      << r.error().message();
}

}  // namespace
}  // namespace varlo::service
