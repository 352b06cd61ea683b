// varlo-service as a program: copied into an empty folder, its commands, its console
// run and its run under the service manager (systemd's notify protocol).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "platform/paths.h"
#include "platform/processes.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Program : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("varlo-program-" + std::to_string(::getpid()));
  fs::path exe = dir / "varlo-service";

  void SetUp() override {
    // The tests live in <build>/tests, the programs in <build>/bin.
    auto here = platform::executableDir();
    ASSERT_TRUE(here);
    auto bin = fs::path(*here) / ".." / "bin";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(bin / "varlo-service", exe);
    // A portal that is never asked (not https, and not the loopback address the reports
    // accept, so they stay idle), and a list whose installer server
    // refuses connections: nothing leaves the machine.
    std::ofstream(dir / "service.json") << R"({"portal": "http://localhost:9"})";
    std::ofstream(dir / "bootstrap.json") << R"({"components": {
      "netbird": {"version": "0.31.0", "url": "https://127.0.0.1:9/netbird.exe",
                  "sha256": ")" << std::string(64, 'a')
                                          << R"(", "size": 10},
      "varlo": {"version": "0.6.0", "url": "https://127.0.0.1:9/varlo.exe",
                "sha256": ")" << std::string(64, 'b')
                                          << R"(", "size": 10}}})";
  }
  void TearDown() override { fs::remove_all(dir); }

  platform::Output run(std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::ProcessOptions o;
    o.capture = platform::Capture::kSeparate;
    o.workDir = "/";
    env.emplace_back("INVOCATION_ID", "");
    o.env = env;
    auto [ctx, cancel] = withTimeout(Context(), 60s);
    return platform::run(ctx, exe.string(), args, o);
  }
};

TEST_F(Program, CommandLineExitCodesAndTexts) {
  auto usage = run({"frobnicate"});
  ASSERT_TRUE(usage.status);
  EXPECT_EQ(usage.status->code, 2);
  EXPECT_EQ(usage.stdErr,
            "usage: varlo-service [install|uninstall|check [--apply]|enroll KEY|relay]\n");
  EXPECT_EQ(usage.stdOut, "");

  auto upper = run({"CHECK"});  // compared exactly, letter case included
  ASSERT_TRUE(upper.status);
  EXPECT_EQ(upper.status->code, 2);
}

TEST_F(Program, CheckPrintsTheStatusTableFromAnEmptyFolder) {
  auto out = run({"check"});
  ASSERT_TRUE(out.status) << out.stdErr;
  EXPECT_EQ(out.status->code, 0) << out.stdErr;
  std::istringstream lines(out.stdOut);
  std::string netbird, rustdesk, varlo, extra;
  std::getline(lines, netbird);
  std::getline(lines, rustdesk);
  std::getline(lines, varlo);
  EXPECT_FALSE(std::getline(lines, extra)) << out.stdOut;
  EXPECT_TRUE(
      netbird.starts_with("NetBird (VPN)                  installé              validé "
                          "0.31.0       error téléchargement : "))
      << netbird;
  EXPECT_EQ(rustdesk,
            "RustDesk (prise de contrôle)   installé              validé              "
            "unknown ");
  EXPECT_EQ(varlo, "App Varlo                      installé 0.6.0        validé 0.6.0        ok ");
  // The failed download left nothing behind.
  EXPECT_TRUE(!fs::exists(dir / "updates") || fs::is_empty(dir / "updates"));
}

TEST_F(Program, ConsoleRunServesTheControlInterface) {
  platform::ProcessOptions o;
  o.capture = platform::Capture::kSeparate;
  o.env = {{"INVOCATION_ID", ""}};
  auto proc = platform::startProcess(exe.string(), {}, o);
  ASSERT_TRUE(proc);
  http::Client client;
  Result<std::string> body = fail(Error("pas de réponse"));
  for (int i = 0; i < 100; ++i) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:47811/status";
    auto resp = client.send(Context(), req);
    if (resp && resp->status() == 200) {
      body = resp->readAll(1 << 20);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(body->starts_with(R"({"components":[)")) << *body;
  ASSERT_TRUE((*proc)->kill());
  (void)(*proc)->wait(10s);
  EXPECT_EQ((*proc)->output(), "Service Varlo en mode console (Ctrl+C pour arrêter)\n");
  auto log = readAll(dir / "service.log");
  EXPECT_NE(log.find(" Varlo service 0.6.0 starting\n"), std::string::npos) << log;
}

TEST_F(Program, UnderTheServiceManagerItNotifiesAndStopsOnSigterm) {
  auto sockPath = (dir / "notify.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  platform::ProcessOptions o;
  o.env = {{"INVOCATION_ID", "test"}, {"NOTIFY_SOCKET", sockPath}};
  auto proc = platform::startProcess(exe.string(), {}, o);
  ASSERT_TRUE(proc);
  char buf[64];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "READY=1");
  ::kill((*proc)->pid(), SIGTERM);
  n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "STOPPING=1");
  auto st = (*proc)->wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  ::close(fd);
}

}  // namespace
}  // namespace varlo
