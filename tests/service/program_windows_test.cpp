// ctest-timeout: 400
// ctest-serial
// varlo-service.exe as a program (under Wine in CI): copied into an empty folder, its
// command line, the status table that `check` prints from the bootstrap list, its
// console run and its run under the service manager, both serving the control
// interface on 127.0.0.1:47811 (one port, so the file's tests run alone).
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/win32.h"
#include "net/http_client.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "support/temp_dir.h"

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

// The program's texts end their lines as Windows programs do, with CR LF.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(l.ends_with('\r')) << l;
    if (l.ends_with('\r')) l.pop_back();
    out.push_back(l);
  }
  return out;
}

// The bootstrap list's entry of a component.
std::string entry(const std::string& version, const std::string& url, const std::string& sha,
                  int size) {
  nlohmann::json e = {{"version", version}, {"url", url}, {"size", size}};
  if (!sha.empty()) e["sha256"] = sha;
  return e.dump();
}

struct Program : ::testing::Test {
  testsupport::TempDir tmp{"varlo-program"};
  fs::path dir = tmp.path();
  fs::path exe = dir / "varlo-service.exe";

  void SetUp() override {
    // The tests live in <build>/tests, the programs in <build>/bin.
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    auto bin = fs::path(std::wstring(buf, n)).parent_path() / ".." / "bin";
    fs::copy_file(bin / "varlo-service.exe", exe);
    // A portal that is never asked (not https, and not the loopback address the
    // reports accept, so they stay idle), and installers on a port that refuses
    // connections: nothing leaves the machine. No file server: its firewall rule goes
    // through netsh, whose advfirewall context Wine lacks (it never returns there).
    std::ofstream(dir / "service.json")
        << R"({"portal": "http://localhost:9", "noFiles": true})";
    writeBootstrap(entry("0.31.0", "https://127.0.0.1:9/netbird.exe", std::string(64, 'a'), 10));
  }

  void writeBootstrap(const std::string& netbird) {
    std::ofstream(dir / "bootstrap.json")
        << R"({"components": {"netbird": )" << netbird << R"(, "varlo": )"
        << entry("0.6.0", "https://127.0.0.1:9/varlo.exe", std::string(64, 'b'), 10) << "}}";
  }

  platform::Output run(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.capture = platform::Capture::kSeparate;
    auto [ctx, cancel] = withTimeout(Context(), 120s);
    return platform::run(ctx, exe.string(), args, o);
  }

  // GET /status of the control interface, asked until it answers or `tries` run out.
  Result<std::string> status(int tries) {
    http::Client client;
    Result<std::string> body = fail(Error("pas de réponse"));
    for (int i = 0; i < tries; ++i) {
      http::ClientRequest req;
      req.url = "http://127.0.0.1:47811/status";
      auto [ctx, cancel] = withTimeout(Context(), 5s);
      auto resp = client.send(ctx, req);
      if (resp && resp->status() == 200) return resp->readAll(1 << 20);
      if (!resp) body = fail(resp.error());
      std::this_thread::sleep_for(100ms);
    }
    return body;
  }
};

TEST_F(Program, CommandLineExitCodesAndTexts) {
  // Unknown commands, compared exactly (letter case included), get the usage.
  for (const char* command : {"frobnicate", "CHECK", "/install"}) {
    auto out = run({command});
    ASSERT_TRUE(out.status) << command;
    EXPECT_EQ(out.status->code, 2) << command;
    EXPECT_EQ(out.stdErr,
              "usage: varlo-service [install|uninstall|check [--apply]|enroll KEY|relay]\r\n");
    EXPECT_EQ(out.stdOut, "");
  }
  auto enroll = run({"enroll"});
  ASSERT_TRUE(enroll.status);
  EXPECT_EQ(enroll.status->code, 1);
  EXPECT_EQ(enroll.stdErr,
            "erreur : usage : varlo-service enroll <clé affichée par le portail>\r\n");
}

TEST_F(Program, CheckPrintsTheStatusTableFromTheBootstrapList) {
  // What the bootstrap list says of NetBird, and the state its row ends in.
  struct Case {
    std::string netbird;
    std::string row;
  } cases[] = {
      // Validated, but the installer server refuses the connection.
      {entry("0.31.0", "https://127.0.0.1:9/netbird.exe", std::string(64, 'a'), 10),
       "NetBird (VPN)                  installé              validé 0.31.0       error "
       "téléchargement : "},
      // Only https links are followed.
      {entry("0.31.0", "http://127.0.0.1:9/netbird.exe", std::string(64, 'a'), 10),
       "NetBird (VPN)                  installé              validé 0.31.0       error "
       "lien refusé : http://127.0.0.1:9/netbird.exe"},
      // Nothing is downloaded without the fingerprint to check it against.
      {entry("0.31.0", "https://127.0.0.1:9/netbird.exe", "", 10),
       "NetBird (VPN)                  installé              validé 0.31.0       error "
       "empreinte ou taille manquante dans la liste des versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.netbird);
    writeBootstrap(c.netbird);
    auto out = run({"check"});
    ASSERT_TRUE(out.status) << (out.error ? out.error->message() : "") << out.stdErr;
    EXPECT_EQ(out.status->code, 0) << out.stdErr;
    auto rows = lines(out.stdOut);
    ASSERT_EQ(rows.size(), 3u) << out.stdOut;
    EXPECT_TRUE(rows[0].starts_with(c.row)) << rows[0];
    EXPECT_EQ(rows[1],
              "RustDesk (prise de contrôle)   installé              validé              "
              "unknown ");
    EXPECT_EQ(rows[2],
              "App Varlo                      installé 0.6.0        validé 0.6.0        ok ");
    // A failed or refused download leaves nothing behind.
    EXPECT_TRUE(!fs::exists(dir / "updates") || fs::is_empty(dir / "updates"));
  }
}

TEST_F(Program, ConsoleRunServesTheControlInterface) {
  platform::ProcessOptions o;
  o.capture = platform::Capture::kSeparate;
  auto proc = platform::startProcess(exe.string(), {}, o);
  ASSERT_TRUE(proc);
  auto body = status(300);
  ASSERT_TRUE(body) << body.error().message();
  auto json = nlohmann::json::parse(*body, nullptr, false);
  ASSERT_TRUE(json.is_object()) << *body;
  ASSERT_TRUE(json["components"].is_array()) << *body;
  EXPECT_EQ(json["components"].size(), 3u) << *body;

  // Another Host than the interface's own is turned away.
  http::Client client;
  http::ClientRequest req;
  req.url = "http://127.0.0.1:47811/status";
  req.headers = {{"Host", "varlo.example:47811"}};
  auto resp = client.send(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_NE(resp->status(), 200);

  ASSERT_TRUE((*proc)->kill());
  (void)(*proc)->wait(10s);
  EXPECT_EQ((*proc)->output(), "Service Varlo en mode console (Ctrl+C pour arrêter)\r\n");
  auto log = readAll(dir / "service.log");
  EXPECT_NE(log.find(" Varlo service 0.6.0 starting\n"), std::string::npos) << log;
}

// Wine's service manager starts one service at a time, and after its boot it may
// still be starting its own for a while on a loaded machine: the start is tried
// again for up to three minutes.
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

TEST_F(Program, UnderTheServiceManagerItServesAndStops) {
  auto scm = platform::systemServiceManager();
  const std::string name = "VarloProgram" + std::to_string(::GetCurrentProcessId());
  platform::ServiceConfig c{name, "Test", "Test", "\"" + exe.string() + "\"", false};
  ASSERT_TRUE(scm->create(c));
  struct Cleanup {
    platform::ServiceManager& scm;
    std::string name;
    ~Cleanup() {
      (void)scm.sendStop(name);
      (void)scm.markForDeletion(name);
    }
  } cleanup{*scm, name};
  // Started on demand only: a service left behind by a killed run must not start
  // with Wine's next boot.
  {
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = ::OpenServiceW(m, win32::widen(name)->c_str(), SERVICE_CHANGE_CONFIG);
    ASSERT_TRUE(::ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                       SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
    ::CloseServiceHandle(s);
    ::CloseServiceHandle(m);
  }
  auto started = startPatiently(*scm, name);
  ASSERT_TRUE(started) << started.error().message();

  auto body = status(300);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(body->starts_with(R"({"components":[)")) << *body;
  EXPECT_EQ(scm->query(name).value_or(platform::ServiceStatus::kOther),
            platform::ServiceStatus::kRunning);

  ASSERT_TRUE(scm->sendStop(name));
  bool stopped = false;
  for (int i = 0; i < 300 && !stopped; ++i) {
    stopped = scm->query(name).value_or(platform::ServiceStatus::kOther) ==
              platform::ServiceStatus::kStopped;
    if (!stopped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stopped);
  // The interface went with the service.
  EXPECT_FALSE(status(1));
  auto log = readAll(dir / "service.log");
  EXPECT_NE(log.find(" Varlo service 0.6.0 starting\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace varlo
