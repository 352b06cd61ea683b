// varlo-service as a program: copied into an empty folder, its commands, its console
// run, its run under the service manager (systemd's notify protocol, the login
// manager's power announcements), and two PCs on a VPN of their own serving shares and
// copying from one to the other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "net/http_client.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "service/files/pull.h"
#include "support/fake_logind.h"
#include "support/fake_portal.h"
#include "support/file_tokens.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo {
namespace {

using testsupport::readText;
using testsupport::writeText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs its own copy of the program in a fresh folder, because the program reads its
// settings and writes its log beside its executable. The members depend on each other in this
// order: the folder from tmp, the executable's path from the folder.
struct Program : ::testing::Test {
  testsupport::TempDir tmp{"varlo-program"};
  fs::path dir = tmp.path();
  fs::path exe = dir / "varlo-service";

  void SetUp() override {
    // The tests live in <build>/tests, the programs in <build>/bin.
    auto here = platform::executableDir();
    ASSERT_TRUE(here);
    auto bin = fs::path(*here) / ".." / "bin";
    fs::copy_file(bin / "varlo-service", exe);
    // A portal that is never asked (not https, and not the loopback address the reports
    // accept, so they stay idle), and a list whose installer server
    // refuses connections: nothing leaves the machine.
    std::ofstream(dir / "service.json") << R"({"portal": "http://localhost:9"})";
    // NetBird is listed but not installed, so a check has something to download. The listed Varlo
    // version is the one the program reports for itself, so nothing is due there. RustDesk is left
    // out on purpose and shows up as unknown.
    std::ofstream(dir / "bootstrap.json") << R"({"components": {
      "netbird": {"version": "0.31.0", "url": "https://127.0.0.1:9/netbird.exe",
                  "sha256": ")" << std::string(64, 'a')
                                          << R"(", "size": 10},
      "varlo": {"version": "0.6.0", "url": "https://127.0.0.1:9/varlo.exe",
                "sha256": ")" << std::string(64, 'b')
                                          << R"(", "size": 10}}})";
  }

  platform::Output run(std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::ProcessOptions o;
    o.capture = platform::Capture::kSeparate;
    // Runs from the root folder, so a file looked up in the working directory instead of beside
    // the executable would not be found.
    o.workDir = "/";
    // Systemd sets this variable for what it starts. Emptying it keeps the program out of service
    // mode even when the tests themselves run under systemd.
    env.emplace_back("INVOCATION_ID", "");
    o.env = env;
    // A program that hangs is given up after 60 s instead of blocking the whole test run.
    auto [ctx, cancel] = withTimeout(Context(), 60s);
    return platform::run(ctx, exe.string(), args, o);
  }
};

TEST_F(Program, CommandLineExitCodesAndTexts) {
  auto usage = run({"frobnicate"});
  ASSERT_TRUE(usage.status);
  // An unknown command ends with code 2 and the usage on the error stream; standard output stays
  // empty, so a script reading it gets no stray text.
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
  // A failed download is part of the table, not a failure of the command: the exit code stays 0.
  EXPECT_EQ(out.status->code, 0) << out.stdErr;
  std::istringstream lines(out.stdOut);
  std::string netbird, rustdesk, varlo, extra;
  std::getline(lines, netbird);
  std::getline(lines, rustdesk);
  std::getline(lines, varlo);
  // The fourth read must fail, which shows that the table has exactly three lines.
  EXPECT_FALSE(std::getline(lines, extra)) << out.stdOut;
  // Only the beginning is compared, since the text of the connection error follows it.
  EXPECT_TRUE(
      netbird.starts_with("NetBird (VPN)                  installé              validé "
                          "0.31.0       error téléchargement : "))
      << netbird;
  EXPECT_EQ(rustdesk,
            "RustDesk (prise de contrôle)   installé              validé              "
            "unknown ");
  // Installed and listed versions are both 0.6.0, so the state is "ok" with no download tried,
  // although this address would refuse one too.
  EXPECT_EQ(varlo, "App Varlo                      installé 0.6.0        validé 0.6.0        ok ");
  // The failed download left nothing behind.
  EXPECT_TRUE(!fs::exists(dir / "updates") || fs::is_empty(dir / "updates"));
}

// Unlike the later tests, this one uses the machine's own loopback, so it needs port 47811 to be
// free.
TEST_F(Program, ConsoleRunServesTheControlInterface) {
  platform::ProcessOptions o;
  o.capture = platform::Capture::kSeparate;
  o.env = {{"INVOCATION_ID", ""}};
  auto proc = platform::startProcess(exe.string(), {}, o);
  ASSERT_TRUE(proc);
  http::Client client;
  // Starts as a failure, so that if no attempt gets a 200 the assertion after the loop prints this
  // message.
  Result<std::string> body = fail(Error("pas de réponse"));
  // The port opens some time after the process starts; 100 attempts 50 ms apart give it at least 5
  // s.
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
  // The whole standard output is this one line; everything else goes to the log file read next.
  EXPECT_EQ((*proc)->output(), "Service Varlo en mode console (Ctrl+C pour arrêter)\n");
  auto log = readText(dir / "service.log");
  EXPECT_NE(log.find(" Varlo service 0.6.0 starting\n"), std::string::npos) << log;
}

TEST_F(Program, UnderTheServiceManagerItNotifiesAndStopsOnSigterm) {
  auto sockPath = (dir / "notify.sock").string();
  // Datagrams keep message borders: one recv returns one notification, even when two are already
  // waiting.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed above and the last byte is never written, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  // Bound before the program starts, or its READY message could find no socket to go to.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // After 10 s recv returns -1 and the ASSERT_GT fails, so a silent program cannot hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // A non-empty INVOCATION_ID selects service mode. The bus address names a socket that does not
  // exist, so the program must get ready without the login manager's announcements.
  platform::ProcessOptions o;
  o.env = {{"INVOCATION_ID", "test"},
           {"NOTIFY_SOCKET", sockPath},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
  auto proc = platform::startProcess(exe.string(), {}, o);
  ASSERT_TRUE(proc);
  char buf[64];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // Built from the received length, because the buffer has no terminating zero.
  EXPECT_EQ(std::string(buf, n), "READY=1");
  ::kill((*proc)->pid(), SIGTERM);
  n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "STOPPING=1");
  auto st = (*proc)->wait(10s);
  ASSERT_TRUE(st);
  // Code 0 shows that SIGTERM was handled and the program left by itself.
  EXPECT_EQ(st->code, 0);
  ::close(fd);
}

// Under the service manager, the login manager's announcements on the system bus reach
// the portal: "sleep" before a suspend (whose delay lock is let go once it is sent),
// "awake" on resume, "off" before a shutdown, after which the service ends.
TEST(ProgramPower, SuspendResumeAndShutdownReachThePortal) {
  VARLO_SKIP_UNLESS_NETNS();  // a loopback of its own: the control port is free there
  testsupport::TestNetwork net;
  auto pc = net.addHost();
  ASSERT_TRUE(pc);
  testsupport::TempDir tmp{"varlo-power"};
  const fs::path& dir = tmp.path();
  auto logind = testsupport::FakeLogind::start(dir.string());
  ASSERT_TRUE(logind) << logind.error().message();
  std::unique_ptr<testsupport::FakePortal> portal;
  // A socket belongs to the network namespace it is created in, so the portal has to be made
  // inside pc's for its loopback address to be reachable by the service there. The recorded
  // requests are read from ordinary memory, outside the namespace.
  ASSERT_TRUE(net.runIn(*pc, [&] { portal = std::make_unique<testsupport::FakePortal>(); }));
  portal->on("POST", "/api/v1/self/power", testsupport::Reply(204, ""));

  auto here = platform::executableDir();
  ASSERT_TRUE(here);
  fs::copy_file(fs::path(*here) / ".." / "bin" / "varlo-service", dir / "varlo-service");
  std::ofstream(dir / "service.json") << R"({"portal": ")" << portal->url() << R"("})";
  platform::ProcessOptions o;
  o.env = {{"INVOCATION_ID", "test"}, {"DBUS_SYSTEM_BUS_ADDRESS", (*logind)->address()}};
  o.workDir = "/";
  auto proc = net.startIn(*pc, (dir / "varlo-service").string(), {}, o);
  ASSERT_TRUE(proc) << proc.error().message();

  // Keeps the power reports only: the service may also post its network position to this portal,
  // at moments the test does not control.
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& r : portal->requests()) {
      if (r.path == "/api/v1/self/power")
        out.push_back(nlohmann::json::parse(r.body).value("state", ""));
    }
    return out;
  };
  // Counts from the start of the test, not from the call, which is why the second "awake" is asked
  // for as 2. Gives up after about 10 s.
  auto reported = [&](const std::string& state, long times) {
    for (int i = 0; i < 1000; ++i) {
      auto seen = states();
      if (std::count(seen.begin(), seen.end(), state) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // One lock taken so far and one held: the service is listening. An announcement made earlier
  // could be missed.
  ASSERT_TRUE((*logind)->waitLocks(1, 1, 10s));
  // A start of the service is reported as awake too, with no announcement behind it.
  ASSERT_TRUE(reported("awake", 1));
  (*logind)->announceSleep(true);
  EXPECT_TRUE(reported("sleep", 1));
  // Still one lock taken in total, but none held: the suspend may go on.
  EXPECT_TRUE((*logind)->waitLocks(1, 0));
  (*logind)->announceSleep(false);
  EXPECT_TRUE(reported("awake", 2));
  EXPECT_TRUE((*logind)->waitLocks(2, 1));
  (*logind)->announceShutdown(true);
  EXPECT_TRUE(reported("off", 1));
  auto st = (*proc)->wait(10s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 0);
  // The helper above accepts more reports than asked for, so the exact sequence is compared here
  // to catch a duplicate.
  EXPECT_EQ(states(), (std::vector<std::string>{"awake", "sleep", "awake", "off"}));
  EXPECT_EQ((*logind)->locks().held, 0);
}

// Two PCs, each a varlo-service process in a network namespace of its own on the VPN
// range, with the portal's file key in its manifest cache: each serves its share to
// the tokens the key signs, and one pulls a file from the other.
// The control interface under a low open-file limit: silent connections far beyond
// what the limit allows neither end the service nor lock a request out.
TEST(ProgramNetns, SilentConnectionsDoNotExhaustTheService) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto pc = net.addHost();
  ASSERT_TRUE(pc);
  auto here = platform::executableDir();
  ASSERT_TRUE(here);
  testsupport::TempDir tmp{"varlo-silent"};
  const fs::path& dir = tmp.path();
  fs::copy_file(fs::path(*here) / ".." / "bin" / "varlo-service", dir / "varlo-service");
  std::ofstream(dir / "service.json") << R"({"portal": "http://localhost:9", "noFiles": true})";

  platform::ProcessOptions o;
  o.env = {{"INVOCATION_ID", ""}};
  o.workDir = "/";
  o.capture = platform::Capture::kSeparate;
  // prlimit sets the limit on itself and then becomes the service, so proc stands for the service
  // and its exit status can be checked below.
  auto proc = net.startIn(*pc, "/usr/bin/prlimit",
                          {"--nofile=128:128", (dir / "varlo-service").string()}, o);
  ASSERT_TRUE(proc);

  auto status = [] {
    http::Client client(http::ClientOptions{.timeout = 5s, .noProxy = true});
    http::ClientRequest req;
    req.url = "http://127.0.0.1:47811/status";
    auto resp = client.send(Context(), req);
    // 0 stands for no answer at all, which cannot be confused with an HTTP status.
    return resp ? resp->status() : 0;
  };
  ASSERT_TRUE(net.runIn(*pc, [&] {
    int first = 0;
    for (int i = 0; i < 100 && first != 200; ++i) {
      first = status();
      if (first != 200) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(first, 200);
    // Keeps the connections open until the block ends; a descriptor closed in each turn of the
    // loop would put no load on the service.
    std::vector<platform::Fd> silent;
    // 300 connections against 128 descriptors. They are opened by the test process, whose own
    // limit is not lowered.
    for (int i = 0; i < 300; ++i) {
      platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(47811);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      silent.push_back(std::move(fd));
    }
    // Asked while the silent connections are still open, so the service has to make room for a
    // request that does speak.
    EXPECT_EQ(status(), 200);
  }));
  EXPECT_FALSE((*proc)->exitStatus().has_value()) << readText(dir / "service.log");
  auto log = readText(dir / "service.log");
  // Shows that the limit really came into play, and that the 200 above was not just luck.
  EXPECT_NE(log.find("cap reached"), std::string::npos) << log;
}

TEST(ProgramNetns, TwoPCsServeTheirSharesAndOneCopiesFromTheOther) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto a = net.addHost();
  auto b = net.addHost();
  ASSERT_TRUE(a && b);
  // Each PC's address lies in the VPN range, and the /10 prefix puts both on one link without a
  // route.
  ASSERT_TRUE(net.link(*a, "100.64.7.1/10", *b, "100.64.7.2/10"));

  auto here = platform::executableDir();
  ASSERT_TRUE(here);
  testsupport::TempDir tmp{"varlo-two-pcs"};
  const fs::path& top = tmp.path();
  testsupport::TokenSigner portal;
  auto key = portal.publicKey();
  // The cached manifest hands the service the public key, so it can verify tokens although its
  // portal setting leads nowhere.
  std::string cache = R"({"components": {"varlo": {"version": "0.6.0",
      "url": "https://127.0.0.1:9/varlo.exe", "sha256": ")" +
                      std::string(64, 'b') + R"(", "size": 10}}, "filesKey": ")" +
                      base64::Std.encode(std::string(key.begin(), key.end())) + R"("})";
  // A folder for each PC, because settings, manifest cache and log lie beside the executable and
  // would otherwise be shared.
  for (const char* pc : {"a", "b"}) {
    fs::create_directories(top / pc / "share");
    fs::copy_file(fs::path(*here) / ".." / "bin" / "varlo-service", top / pc / "varlo-service");
    std::ofstream(top / pc / "service.json") << R"({"portal": "http://localhost:9"})";
    std::ofstream(top / pc / "manifest-cache.json") << cache;
  }
  std::string data(3 << 20, '\0');
  // 251 is prime, so the pattern does not line up with blocks whose size is a power of two, and a
  // block written twice or at the wrong place changes the content. Byte 36, for instance, is 252 %
  // 251 = 1.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(top / "a" / "share" / "report.bin", std::ios::binary) << data;

  platform::ProcessOptions o;
  o.env = {{"INVOCATION_ID", ""}};
  o.workDir = "/";
  o.capture = platform::Capture::kSeparate;  // the one console line
  ASSERT_TRUE(net.startIn(*a, (top / "a" / "varlo-service").string(), {}, o));
  ASSERT_TRUE(net.startIn(*b, (top / "b" / "varlo-service").string(), {}, o));

  // A token is made for one address and one share. The flag is true only for b, whose share
  // receives the copy; a is only read from.
  auto token = [&](const std::string& ip, const char* pc) {
    return portal.token(testsupport::claimsFor(
        ip, {{"partage", (top / pc / "share").string(), std::string(pc) == "b"}}));
  };
  auto call = [](const std::string& method, const std::string& url, const std::string& tok,
                 std::string body = {}) -> std::pair<int, std::string> {
    http::Client client(http::ClientOptions{.timeout = 10s, .noProxy = true});
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.headers.set("Authorization", "Bearer " + tok);
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    auto resp = client.send(Context(), std::move(req));
    // No answer gives status 0 with the error as text, so a failed assertion prints the reason.
    if (!resp) return {0, resp.error().message()};
    auto text = resp->readAll(1 << 20);
    return {resp->status(), text ? *text : text.error().message()};
  };

  // Declared outside the block because the outcome is checked after the return from b's namespace.
  service::files::jobView job;
  ASSERT_TRUE(net.runIn(*b, [&] {
    // Each PC answers on its own VPN address, to a token for that address only.
    std::pair<int, std::string> listA, listB;
    // The two services start independently, so the loop goes on until both answer in the same
    // round, for 200 rounds at most.
    for (int i = 0; i < 200; ++i) {
      listA = call("GET", "http://100.64.7.1:47812/v1/list?root=partage", token("100.64.7.1", "a"));
      listB = call("GET", "http://100.64.7.2:47812/v1/list?root=partage", token("100.64.7.2", "b"));
      if (listA.first == 200 && listB.first == 200) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(listA.first, 200) << listA.second;
    EXPECT_NE(listA.second.find("\"report.bin\""), std::string::npos) << listA.second;
    ASSERT_EQ(listB.first, 200) << listB.second;
    // The share is the same and the signature is good; only the address in the token belongs to
    // the other PC, and that alone must give 401.
    EXPECT_EQ(
        call("GET", "http://100.64.7.1:47812/v1/list?root=partage", token("100.64.7.2", "a")).first,
        401);

    service::files::pullRequest pull;
    pull.Root = "partage";
    pull.Path = "copie/report.bin";
    // Two tokens are in play: this one, inside the request, lets b read from a, while the one in
    // the Authorization header below lets the caller give orders to b.
    pull.From = {"http://100.64.7.1:47812", token("100.64.7.1", "a"), "partage", "report.bin"};
    auto started = call("POST", "http://100.64.7.2:47812/v1/pull", token("100.64.7.2", "b"),
                        json::encode(pull));
    // 202 means that the copy runs on in the background; the answer already holds the job, whose
    // ID the loop then asks for.
    ASSERT_EQ(started.first, 202) << started.second;
    ASSERT_TRUE(json::decode(started.second, job)) << started.second;
    // Stops at the first state other than "running", so a failed copy ends the wait at once and
    // its error is printed below. Otherwise it gives up after 400 rounds.
    for (int i = 0; i < 400 && job.State == "running"; ++i) {
      std::this_thread::sleep_for(50ms);
      auto seen =
          call("GET", "http://100.64.7.2:47812/v1/jobs/" + job.ID, token("100.64.7.2", "b"));
      ASSERT_EQ(seen.first, 200) << seen.second;
      ASSERT_TRUE(json::decode(seen.second, job)) << seen.second;
    }
  }));
  EXPECT_EQ(job.State, "done") << job.Error;
  EXPECT_EQ(job.Total, static_cast<std::int64_t>(data.size()));
  // The folder "copie" was not created by the test, so the pull had to make it. The comparison
  // covers all 3145728 bytes.
  EXPECT_EQ(readText(top / "b" / "share" / "copie" / "report.bin"), data);
  auto logB = readText(top / "b" / "service.log");
  EXPECT_NE(logB.find("files: serving on 100.64.7.2:47812"), std::string::npos) << logB;
  EXPECT_NE(logB.find("files: tech@example.fr copies http://100.64.7.1:47812:partage/report.bin"
                      " to partage/copie/report.bin"),
            std::string::npos)
      << logB;
}

// A service killed in the middle of an upload: after the restart the temporary file
// is neither listed nor left on the disk.
TEST(ProgramNetns, UploadCutByAKillLeavesNothingAfterTheRestart) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto pc = net.addHost();
  auto tech = net.addHost();
  ASSERT_TRUE(pc && tech);
  ASSERT_TRUE(net.link(*pc, "100.64.7.1/10", *tech, "100.64.7.2/10"));
  auto here = platform::executableDir();
  ASSERT_TRUE(here);
  testsupport::TempDir tmp{"varlo-killed"};
  const fs::path& top = tmp.path();
  fs::create_directories(top / "share");
  fs::copy_file(fs::path(*here) / ".." / "bin" / "varlo-service", top / "varlo-service");
  testsupport::TokenSigner portal;
  auto key = portal.publicKey();
  std::ofstream(top / "service.json") << R"({"portal": "http://localhost:9"})";
  std::ofstream(top / "manifest-cache.json")
      << R"({"components": {}, "filesKey": ")" +
             base64::Std.encode(std::string(key.begin(), key.end())) + R"("})";
  writeText(top / "share" / "kept.txt", "kept");
  auto token = portal.token(
      testsupport::claimsFor("100.64.7.1", {{"partage", (top / "share").string(), true}}));

  platform::ProcessOptions o;
  o.env = {{"INVOCATION_ID", ""}};
  o.workDir = "/";
  o.capture = platform::Capture::kSeparate;
  auto list = [&]() -> std::pair<int, std::string> {
    http::Client client(http::ClientOptions{.timeout = 5s, .noProxy = true});
    http::ClientRequest req;
    req.url = "http://100.64.7.1:47812/v1/list?root=partage";
    req.headers.set("Authorization", "Bearer " + token);
    auto resp = client.send(Context(), std::move(req));
    if (!resp) return {0, resp.error().message()};
    auto text = resp->readAll(1 << 20);
    return {resp->status(), text ? *text : text.error().message()};
  };
  // Used after both starts. A 200 shows that the file server is up, its key loaded and the share
  // readable.
  auto waitListing = [&] {
    std::pair<int, std::string> got;
    for (int i = 0; i < 200 && got.first != 200; ++i) {
      got = list();
      if (got.first != 200) std::this_thread::sleep_for(50ms);
    }
    return got;
  };

  auto first = net.startIn(*pc, (top / "varlo-service").string(), {}, o);
  ASSERT_TRUE(first);
  ASSERT_TRUE(net.runIn(*tech, [&] {
    ASSERT_EQ(waitListing().first, 200);
    // A bare socket, because the request has to stay unfinished: 10000000 bytes are announced and
    // 100000 sent. The service keeps waiting for the rest, with its temporary file still on the
    // disk.
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(47812);
    ASSERT_EQ(::inet_pton(AF_INET, "100.64.7.1", &a.sin_addr), 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req =
        "PUT /v1/file?root=partage&path=big.bin HTTP/1.1\r\nHost: x\r\n"
        "Authorization: Bearer " +
        token + "\r\nContent-Length: 10000000\r\n\r\n" + std::string(100'000, 'a');
    // MSG_NOSIGNAL turns a connection closed by the service into an error here, where SIGPIPE
    // would end the test program.
    ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    auto end = Clock::now() + 10s;
    // The namespaces separate the network only, so the service's folder can be watched directly
    // from here.
    while (!fs::exists(top / "share" / ".~big.bin.varlo-part") && Clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(top / "share" / ".~big.bin.varlo-part"));
    // Killed while fd is still open: had the connection been closed first, the service could have
    // seen the upload break off and tidied up itself.
    ASSERT_TRUE((*first)->kill());
    (void)(*first)->wait(10s);
  }));
  ASSERT_TRUE(fs::exists(top / "share" / ".~big.bin.varlo-part"));  // what the kill left

  // Same folder and same share as the first run, so this start finds the leftover file.
  auto second = net.startIn(*pc, (top / "varlo-service").string(), {}, o);
  ASSERT_TRUE(second);
  std::pair<int, std::string> after;
  ASSERT_TRUE(net.runIn(*tech, [&] { after = waitListing(); }));
  EXPECT_EQ(after.first, 200) << after.second;
  // "kept" is four bytes long. The listing is compared only up to the modification time, which the
  // test does not fix.
  EXPECT_TRUE(after.second.starts_with(R"({"entries":[{"name":"kept.txt","size":4,"mtime":)"))
      << after.second;
  EXPECT_EQ(after.second.find("varlo-part"), std::string::npos) << after.second;
  // The listing could merely hide the file, so the folder itself is read to show that it is gone
  // and that kept.txt was spared.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(top / "share")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
  auto log = readText(top / "service.log");
  EXPECT_NE(log.find("files: 1 temporary file(s) left by the last run removed"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace varlo
