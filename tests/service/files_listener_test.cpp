// The file server's listener: it follows the address it is given (loopback addresses
// injected here), and, inside network namespaces made by the test, the real VPN
// address of the interface list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "net/http_client.h"
#include "platform/netinfo.h"
#include "service/files/files.h"
#include "service/updater.h"
#include "support/fake_platform.h"
#include "support/file_tokens.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace varlo::service::files {
namespace {

using namespace std::chrono_literals;
using testsupport::claimsFor;
using testsupport::TokenSigner;

using testsupport::LogCapture;

// Waits up to 5 s for `cond`.
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// True when a TCP connection to ip:port is accepted.
bool accepts(const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer get(const std::string& base, const std::string& path, const std::string& token) {
  http::Client client(http::ClientOptions{.timeout = 10s, .noProxy = true});
  auto r = client.send(
      Context(),
      http::ClientRequest{.url = base + path, .headers = {{"Authorization", "Bearer " + token}}});
  if (!r) return Answer{0, r.error().message()};
  auto b = r->readAll(1 << 20);
  return Answer{r->status(), b ? *b : ""};
}

// A file server running on a thread of its own until the object ends.
class Running {
 public:
  Running(FileServer& srv) : srv_(srv) {
    auto [ctx, cancel] = withCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { srv_.Run(ctx); });
  }
  ~Running() { stop(); }
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  FileServer& srv_;
  CancelFunc cancel_;
  std::thread thread_;
};

void addWhoami(FileServer& srv) {
  srv.handle("GET", "/v1/whoami",
             [](http::Request& req, http::ResponseWriter& w, const filetoken::Claims& c) {
               jsonOut(
                   w, 200,
                   std::map<std::string, std::string>{{"user", c.User}, {"local", req.local().ip}});
             });
}

TEST(Listener, FollowsTheAddress) {
  LogCapture logs;
  TokenSigner portal;
  std::mutex mu;
  std::string address;  // guarded by mu
  auto setAddress = [&](std::string a) {
    std::lock_guard lock(mu);
    address = std::move(a);
  };
  std::atomic<int> firewallRuns{0};
  FileServerOptions o;
  o.address = [&] {
    std::lock_guard lock(mu);
    return address;
  };
  o.port = 0;
  o.poll = 20ms;
  o.firewall = [&]() -> Result<void> {
    ++firewallRuns;
    return fail("netsh: exit status 1: refusé");
  };
  FileServer srv([&] { return portal.publicKey(); }, o);
  addWhoami(srv);
  Running run(srv);

  // No address: nothing listens, every token is refused.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(srv.serving());
  EXPECT_EQ(srv.ip(), "");
  EXPECT_EQ(logs.count("files: serving on"), 0);

  setAddress("127.0.0.1");
  ASSERT_TRUE(eventually([&] { return srv.serving().has_value(); }));
  auto first = *srv.serving();
  EXPECT_EQ(first.ip, "127.0.0.1");
  EXPECT_EQ(srv.ip(), "127.0.0.1");
  EXPECT_EQ(logs.count("files: serving on 127.0.0.1:" + std::to_string(first.port)), 1);
  auto a = get("http://" + first.toString(), "/v1/whoami",
               portal.token(claimsFor("127.0.0.1", {}, "ana")));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"local\":\"127.0.0.1\",\"user\":\"ana\"}\n");

  // A new address: the old listener closes, the new one opens, old tokens fail.
  setAddress("127.0.0.2");
  ASSERT_TRUE(eventually([&] { return srv.serving() && srv.serving()->ip == "127.0.0.2"; }));
  auto second = *srv.serving();
  EXPECT_FALSE(accepts("127.0.0.1", first.port));
  EXPECT_EQ(logs.count("files: serving on 127.0.0.2:" + std::to_string(second.port)), 1);
  a = get("http://" + second.toString(), "/v1/whoami", portal.token(claimsFor("127.0.0.1", {})));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "{\"error\":\"Accès refusé : jeton prévu pour un autre PC.\"}\n");

  // The address goes: the server stops.
  setAddress("");
  ASSERT_TRUE(eventually([&] { return !srv.serving().has_value(); }));
  EXPECT_FALSE(accepts("127.0.0.2", second.port));
  EXPECT_EQ(srv.ip(), "");

  run.stop();
  // The firewall rule is made once per run; its failure is logged, not fatal.
  EXPECT_EQ(firewallRuns.load(), 1);
  EXPECT_EQ(logs.count("files: firewall rule: netsh: exit status 1: refusé"), 1);
}

TEST(Listener, ListenFailureIsLoggedOnceAndRetried) {
  LogCapture logs;
  TokenSigner portal;
  // Another server holds the port first.
  auto holder = std::make_unique<http::Server>(
      [](http::Request&, http::ResponseWriter& w) { (void)http::writeText(w, 200, "other"); });
  ASSERT_TRUE(holder->listen("127.0.0.1", 0));
  std::uint16_t port = holder->port();

  FileServerOptions o;
  o.address = [] { return std::string("127.0.0.1"); };
  o.port = port;
  o.poll = 20ms;
  FileServer srv([&] { return portal.publicKey(); }, o);
  Running run(srv);
  std::this_thread::sleep_for(200ms);  // about ten passes
  EXPECT_FALSE(srv.serving());
  auto failures = [&] {
    int n = 0;
    for (const auto& l : logs.lines()) {
      n += l.find("files: ") != std::string::npos && l.find("serving on") == std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(failures(), 1);

  holder->shutdown(0s);
  holder.reset();
  ASSERT_TRUE(eventually([&] { return srv.serving().has_value(); }));
  EXPECT_EQ(srv.serving()->port, port);
  EXPECT_EQ(logs.count("files: serving on 127.0.0.1:" + std::to_string(port)), 1);
  EXPECT_EQ(failures(), 1);
}

TEST(Listener, StopLetsRequestsInFlightFinish) {
  TokenSigner portal;
  FileServerOptions o;
  o.address = [] { return std::string("127.0.0.1"); };
  o.port = 0;
  o.poll = 20ms;
  FileServer srv([&] { return portal.publicKey(); }, o);
  std::atomic<bool> entered{false};
  srv.handle("GET", "/v1/slow",
             [&](http::Request&, http::ResponseWriter& w, const filetoken::Claims&) {
               entered = true;
               std::this_thread::sleep_for(300ms);
               jsonOut(w, 200, std::map<std::string, std::string>{{"ok", "1"}});
             });
  auto run = std::make_unique<Running>(srv);
  ASSERT_TRUE(eventually([&] { return srv.serving().has_value(); }));
  auto ep = *srv.serving();

  Answer answer;
  std::thread client([&] {
    answer = get("http://" + ep.toString(), "/v1/slow", portal.token(claimsFor("127.0.0.1", {})));
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  auto started = std::chrono::steady_clock::now();
  run->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  client.join();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(accepts("127.0.0.1", ep.port));
}

// With "noFiles" in service.json the file server's activity ends at once, and no
// endpoint is ever set up.
TEST(Listener, NoFilesStartsNothing) {
  testsupport::TempDir tmp{"varlo-nofiles"};
  std::ofstream(tmp.path() / "service.json") << R"({"NOFILES": true})";
  auto updater =
      newUpdater(tmp.path().string(), "0.6.0", std::make_shared<testsupport::FakePlatform>());
  ASSERT_TRUE(updater->config().NoFiles);
  bool setUp = false;
  auto started = std::chrono::steady_clock::now();
  runFileServer(Context(), updater, [&](FileServer&, const Context&) {
    setUp = true;
    return std::shared_ptr<void>();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(setUp);
}

// Two namespaces joined by a veth link: the server in "a" finds its VPN address in
// the interface list, serves on it at port 47812, follows a change of address and
// stops when the address goes; the client in "b" reaches it over the link.
TEST(ListenerNetns, ServesOnTheVpnAddress) {
  VARLO_SKIP_UNLESS_NETNS();
  testsupport::TestNetwork net;
  auto a = net.addHost();
  auto b = net.addHost();
  ASSERT_TRUE(a && b);
  auto link = net.link(*a, "100.64.1.1/10", *b, "100.64.1.2/10");
  ASSERT_TRUE(link) << link.error().message();
  const std::string ifA = link->first;

  LogCapture logs;
  TokenSigner portal;
  FileServerOptions o;
  o.poll = 50ms;
  FileServer srv([&] { return portal.publicKey(); }, o);
  addWhoami(srv);

  // The interface list as the server's thread sees it, inside "a".
  std::string seen;
  ASSERT_TRUE(net.runIn(*a, [&] { seen = platform::vpnAddress(); }));
  EXPECT_EQ(seen, "100.64.1.1");

  auto [ctx, cancel] = withCancel(Context());
  auto runner = net.threadIn(*a, [&srv, ctx = ctx](std::stop_token) { srv.Run(ctx); });
  ASSERT_TRUE(runner) << runner.error().message();

  ASSERT_TRUE(eventually([&] { return srv.serving().has_value(); }));
  EXPECT_EQ(srv.serving()->toString(), "100.64.1.1:47812");
  EXPECT_EQ(logs.count("files: serving on 100.64.1.1:47812"), 1);

  Answer answer;
  auto ask = [&](const std::string& ip, const std::string& tokenIp) {
    answer = {};
    EXPECT_TRUE(net.runIn(*b, [&] {
      answer = get("http://" + ip + ":47812", "/v1/whoami",
                   portal.token(claimsFor(tokenIp, {}, "tech")));
    }));
  };
  ask("100.64.1.1", "100.64.1.1");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{\"local\":\"100.64.1.1\",\"user\":\"tech\"}\n");

  // The VPN address changes: the server moves within a pass.
  ASSERT_TRUE(net.ip(*a, {"addr", "del", "100.64.1.1/10", "dev", ifA}));
  ASSERT_TRUE(net.ip(*a, {"addr", "add", "100.64.7.7/10", "dev", ifA}));
  ASSERT_TRUE(
      eventually([&] { return srv.serving() && srv.serving()->toString() == "100.64.7.7:47812"; }));
  ask("100.64.7.7", "100.64.1.1");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "{\"error\":\"Accès refusé : jeton prévu pour un autre PC.\"}\n");
  ask("100.64.7.7", "100.64.7.7");
  EXPECT_EQ(answer.status, 200) << answer.body;

  // An address outside the VPN range is not served on.
  ASSERT_TRUE(net.ip(*a, {"addr", "del", "100.64.7.7/10", "dev", ifA}));
  ASSERT_TRUE(net.ip(*a, {"addr", "add", "192.168.50.1/24", "dev", ifA}));
  ASSERT_TRUE(eventually([&] { return !srv.serving().has_value(); }));
  EXPECT_EQ(srv.ip(), "");

  cancel();
  runner->join();
}

}  // namespace
}  // namespace varlo::service::files
