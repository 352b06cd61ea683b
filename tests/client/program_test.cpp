// Varlo as a program, without a display, in a home folder of its own: its address
// line, sign-in with curl and the cookie against a fake portal, an action with a
// stand-in RustDesk, the stored session at the next start, its flags, and its end on
// POST /api/quit or SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "client/session.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakePortal;
using testsupport::Reply;
using testsupport::runCommand;
using testsupport::readText;
using testsupport::writeText;

// The tests run the built program as a child process and judge it from outside, by its address
// line, HTTP answers, exit code and files. The fixture prepares a private folder tree, launch()
// starts the program and splits the printed address into startUrl and base, and curl() talks to it
// with a cookie jar. The start URL has to be fetched before the API calls, because that visit puts
// the required cookie in the jar. A test that launches the program also ends it and reads the exit
// code through waitEnd(); TearDown handles a child left running by a failed check.
constexpr const char* kSites = R"({"user": {"email": "t@v.fr", "name": "Tech", "role": "tech"},
  "sites": [{"id": 1, "name": "Mairie", "machines": [
    {"id": 12, "name": "accueil", "kind": "pc", "state": "online", "vpnIp": "100.64.1.2",
     "rustdeskId": "123456789", "wake": ""}]}]})";

struct ClientProgram : ::testing::Test {
  testsupport::TempDir tmp{"client-program"};
  fs::path root = tmp.path();
  // SetUp creates "home" but not "cfg/deeper", so in a test that does not create the data folder
  // itself, the program has to make the whole chain.
  fs::path config = root / "home" / "cfg" / "deeper";
  fs::path data = config / "Varlo";
  fs::path exe;
  FakePortal portal;
  std::unique_ptr<platform::Process> proc;
  std::string base;  // "http://127.0.0.1:PORT"
  std::string startUrl;
  std::string display;  // none

  void SetUp() override {
    auto here = platform::executableDir();
    ASSERT_TRUE(here);
    // The path starts from the test binary's own folder, so the current directory does not matter.
    exe = fs::path(*here) / ".." / "bin" / "Varlo";
    fs::create_directories(root / "home");
    fs::create_directories(root / "local" / "RustDesk");
    writeText(root / "local" / "RustDesk" / "rustdesk.exe",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
    fs::permissions(root / "local" / "RustDesk" / "rustdesk.exe", fs::perms::owner_all);
  }
  // TearDown runs before the members are destroyed, so the child is stopped before tmp goes away.
  // proc is null when nothing was launched.
  void TearDown() override {
    if (proc && !proc->exitStatus()) {
      (void)proc->kill();
      (void)proc->wait(10s);
    }
  }

  // The home, config and local folders lie below root, which keeps lookups through these variables
  // away from the real user's files. display is read here, so a test has to set it before
  // launch().
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"LOCALAPPDATA", (root / "local").string()},
            {"ProgramFiles", ""},
            {"SystemRoot", ""}};
  }

  // Starts the program; its standard output goes to a file, read for the address line.
  void launch(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.env = environment();
    // exec replaces the shell with the program, so proc->pid() is the program itself and a signal
    // reaches it directly. The path travels as $0 and the flags as "$@", so neither needs quoting.
    std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" > \"$VARLO_TEST_OUT\"",
                                       exe.string()};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    o.env.emplace_back("VARLO_TEST_OUT", (root / "stdout").string());
    auto p = platform::startProcess("/bin/sh", shArgs, o);
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    std::string out;
    // Waits up to about 10 s (1000 times 10 ms) for a newline, the sign that the address has been
    // written in full.
    for (int i = 0; i < 1000 && out.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      out = readText(root / "stdout");
    }
    ASSERT_TRUE(out.starts_with("Varlo : http://127.0.0.1:")) << out;
    ASSERT_TRUE(out.ends_with("\n")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // "Varlo : " is 8 characters, and the length is cut by 9 to drop the final newline as well.
    startUrl = out.substr(8, out.size() - 9);
    base = startUrl.substr(0, startUrl.find("/start?k="));
    // "/start?k=" takes 9 characters and the key after it 64.
    EXPECT_EQ(startUrl.size(), base.size() + 9 + 64) << startUrl;
  }

  // The same jar is read with -b and written with -c, so a cookie set by one call goes out with
  // the next. --noproxy keeps proxy settings from diverting the loopback calls.
  std::string curl(const std::string& args) {
    auto r = runCommand("curl -s --noproxy '*' -b '" + (root / "jar").string() + "' -c '" +
                        (root / "jar").string() + "' " + args);
    return r.output;
  }

  // Gives -1 if the program is still running after 15 s. Signal 0 means it exited by itself, which
  // must also hold after a SIGTERM.
  int waitEnd() {
    auto st = proc->wait(15s);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) return -1;
    EXPECT_EQ(st->signal, 0);
    return st->code;
  }
};

TEST_F(ClientProgram, SignsInListsActsAndQuitsOverHttpWithTheCookie) {
  portal.on("POST", "/api/v1/login", Reply(200, R"({"token": "tok-prog"})"));
  portal.on("GET", "/api/v1/sites", Reply(200, kSites));
  // The id is empty here, so the RustDesk arguments checked below must combine the rustdeskId from
  // the site list, 123456789, with this password.
  portal.on("GET", "/api/v1/machines/12/remote", Reply(200, R"({"id": "", "password": "pw"})"));
  // The two extra slashes must be gone from the portal address in the state answer below.
  launch({"-portal", portal.url() + "//"});

  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "varlo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The jar is still empty, hence 403; the start URL on the next line answers 303 and fills it.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base + "/api/state'"), "403");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + startUrl + "'"), "303");
  auto state = curl("'" + base + "/api/state'");
  EXPECT_NE(state.find(R"({"loggedIn":false,"portal":")" + portal.url() + R"(","version":"0.6.0")"),
            std::string::npos)
      << state;

  auto login = curl(
      "-H 'X-Varlo: 1' -d '{\"email\": \"t@v.fr\", \"password\": \"p\", \"code\": "
      "\"123456\"}' '" +
      base + "/api/login'");
  EXPECT_EQ(login, "{\"ok\":true}\n");
  auto sites = curl("'" + base + "/api/sites'");
  EXPECT_NE(sites.find(R"("name":"accueil")"), std::string::npos) << sites;
  EXPECT_NE(sites.find(R"("wake":"")"), std::string::npos) << sites;
  auto act = curl("-H 'X-Varlo: 1' -d '{\"action\": \"control\", \"machine\": \"12\"}' '" + base +
                  "/api/action'");
  EXPECT_EQ(act, "{\"ok\":true}\n");
  auto argsFile = root / "local" / "RustDesk" / "rustdesk.exe.args";
  for (int i = 0; i < 500 && !fs::exists(argsFile); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readText(argsFile), "--connect\n123456789\n--password\npw\n");
  EXPECT_TRUE(fs::exists(data / "session.bin"));
  EXPECT_EQ(readText(data / "session.bin").find("tok-prog"), std::string::npos);

  EXPECT_EQ(curl("-H 'X-Varlo: 1' -X POST '" + base + "/api/quit'"), "{\"ok\":true}\n");
  EXPECT_EQ(waitEnd(), 0);
  // The log is read after the program has ended, so nothing can still be added to it.
  auto log = readText(data / "varlo.log");
  EXPECT_NE(log.find(" action control on accueil\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-prog"), std::string::npos) << log;
  EXPECT_EQ(log.find(startUrl.substr(startUrl.size() - 64)), std::string::npos) << "key logged";
}

TEST_F(ClientProgram, TheStoredSessionSignsInWithoutThePortalAndSigtermEndsCleanly) {
  fs::create_directories(data);
  // The test process seals the token as the same user, so the program can open it at start.
  ASSERT_TRUE(saveToken(data.string(), "kept-token"));
  writeText(data / "config.json", "{\"portal\": \"" + portal.url() + "/\"}");
  launch({"-updated"});
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + startUrl + "'"), "303");
  auto state = curl("'" + base + "/api/state'");
  EXPECT_NE(state.find(R"({"loggedIn":true,"portal":")" + portal.url() +
                       R"(","version":"0.6.0","updated":true)"),
            std::string::npos)
      << state;
  // Being logged in follows from the stored token alone; the state answer did not need a request
  // to the portal.
  EXPECT_EQ(portal.requestCount(), 0u);
  ASSERT_EQ(::kill(proc->pid(), SIGTERM), 0);
  EXPECT_EQ(waitEnd(), 0);
}

TEST_F(ClientProgram, ADisplayThatCannotBeOpenedLeavesTheAddressLine) {
  display = ":4242";  // no server there
  launch({});
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + startUrl + "'"), "303");
  ASSERT_EQ(::kill(proc->pid(), SIGTERM), 0);
  EXPECT_EQ(waitEnd(), 0);
  EXPECT_NE(readText(data / "varlo.log").find("window: the display cannot be opened"),
            std::string::npos);
}

TEST_F(ClientProgram, BadFlagsPrintTheUsageAndExitWith2) {
  platform::ProcessOptions o;
  o.env = environment();
  // Separate capture shows that the usage goes to standard error while standard output stays
  // empty.
  o.capture = platform::Capture::kSeparate;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-verbose"}, {"-portal"}, {"-updated=maybe"}}) {
    auto out = platform::run(Context(), exe.string(), args, o);
    ASSERT_TRUE(out.status);
    EXPECT_EQ(out.status->code, 2);
    EXPECT_EQ(out.stdOut, "");
    EXPECT_NE(out.stdErr.find("Utilisation de Varlo :\n  -portal string\n"), std::string::npos)
        << out.stdErr;
  }
  EXPECT_FALSE(fs::exists(data)) << "nothing happens before the flags are read";
}

}  // namespace
}  // namespace varlo::client
