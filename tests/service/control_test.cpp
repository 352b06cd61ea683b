#include "service/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One request over a fresh connection; the whole answer as text.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the server closes, so the request must ask for "Connection: close"; on a kept
  // connection recv would go on waiting.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

int statusOf(const std::string& answer) {
  // In "HTTP/1.1 200 OK" the code sits at characters 9 to 11, counted from 0; an answer of 12
  // characters or fewer gives 0.
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string bodyOf(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

struct Guarded : ::testing::Test {
  testsupport::TempDir tmp{"control"};
  fs::path dir = tmp.path();
  std::shared_ptr<testsupport::FakePlatform> plat = std::make_shared<testsupport::FakePlatform>();
  std::shared_ptr<Updater> updater;
  std::unique_ptr<http::Server> server;
  std::pair<Context, CancelFunc> stop = withCancel(Context());
  std::string host;

  void SetUp() override {
    // No https portal: the shipped list serves.
    std::ofstream(dir / "service.json") << R"({"portal": "http://127.0.0.1:9"})";
    std::ofstream(dir / "bootstrap.json") << R"({"components": {"netbird": {"version": "0.30.1",
      "url": "https://example.invalid/nb.exe", "sha256": "00", "size": 10}}})";
    plat->setInstalled("netbird", "0.30.1");
    startControl();
  }
  // The guard admits one Host, which holds the port: the handler is made once the
  // server has its port.
  void startControl() {
    if (server) server->shutdown(0s);
    updater = newUpdater(dir.string(), "0.6.0", plat);
    // The server needs its handler at construction but the real one needs the port, so the server
    // calls through this shared, still empty handler, which the last line fills. No request may
    // come in before that.
    auto inner = std::make_shared<http::Handler>();
    server = std::make_unique<http::Server>(
        [inner](http::Request& r, http::ResponseWriter& w) { (*inner)(r, w); });
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    host = "127.0.0.1:" + std::to_string(server->port());
    ControlOptions o;
    o.host = host;
    *inner = handler(updater, stop.first, o);
  }
  void TearDown() override {
    // The context handed to the handler is cancelled before the server is shut down, so work that
    // depends on it can begin to stop first.
    stop.second();
    server->shutdown(1s);
    log::toStderr();
  }
  std::string request(const std::string& method, const std::string& path, const std::string& extra,
                      const std::string& hostHeader) {
    return exchange(server->port(), method + " " + path + " HTTP/1.1\r\nHost: " + hostHeader +
                                        "\r\nConnection: close\r\nContent-Length: 0\r\n" + extra +
                                        "\r\n");
  }
};

TEST_F(Guarded, GuardAdmitsOnlyLocalProgramsAndRoutesAfterwards) {
  // A POST needs X-Varlo with the value 1 exactly, and a non-empty Origin is refused, even a
  // loopback one. GET /nothing gives 404 while POST /nothing without the header gives 403, which
  // shows that the guard runs before routing.
  struct Case {
    std::string method, path, extra;
    bool rightHost;
    int status;
  } cases[] = {
      {"GET", "/status", "", true, 200},
      {"GET", "/status", "", false, 403},
      {"GET", "/status", "Origin: http://evil.example\r\n", true, 403},
      {"GET", "/status", "Origin: \r\n", true, 200},  // empty Origin counts as none
      {"POST", "/check", "", true, 403},
      {"POST", "/check", "X-Varlo: true\r\n", true, 403},
      {"POST", "/check", "X-Varlo: 1\r\nOrigin: http://127.0.0.1:47811\r\n", true, 403},
      {"POST", "/check", "X-Varlo: 1\r\n", true, 200},
      {"PUT", "/status", "", true, 405},
      {"GET", "/nothing", "", true, 404},
      {"POST", "/nothing", "", true, 403},
  };
  for (const auto& c : cases) {
    auto answer = request(c.method, c.path, c.extra, c.rightHost ? host : "localhost:47811");
    EXPECT_EQ(statusOf(answer), c.status) << c.method << " " << c.path << " " << c.extra;
    if (c.status == 403) {
      EXPECT_EQ(bodyOf(answer), "forbidden\n");
    }
  }
  // Another port on the right address is another host.
  auto other = "127.0.0.1:" + std::to_string(server->port() + 1);
  EXPECT_EQ(statusOf(request("GET", "/status", "", other)), 403);
}

TEST_F(Guarded, StatusIsJsonWithNewlineAndHeadHasNoBody) {
  auto answer = request("GET", "/status", "", host);
  ASSERT_EQ(statusOf(answer), 200);
  EXPECT_NE(answer.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  auto body = bodyOf(answer);
  EXPECT_TRUE(body.starts_with(R"({"components":[{"name":"netbird")")) << body;
  EXPECT_TRUE(body.ends_with("}\n"));

  auto head = request("HEAD", "/status", "", host);
  EXPECT_EQ(statusOf(head), 200);
  EXPECT_EQ(bodyOf(head), "");
}

TEST_F(Guarded, UpdateAnswersWhileThePassGoesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::toSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // An installer server that holds the download until the test lets it go.
  std::promise<void> release;
  // A shared future can be copied into the handler and lets several requests wait; a plain future
  // can only be moved.
  auto released = release.get_future().share();
  http::Server installers([released](http::Request&, http::ResponseWriter& w) {
    released.wait();
    (void)http::writeText(w, 200, "short");
  });
  ASSERT_TRUE(installers.listen("127.0.0.1", 0));
  auto portal = "http://127.0.0.1:" + std::to_string(installers.port());
  std::ofstream(dir / "service.json") << R"({"portal": ")" << portal << R"("})";
  // 0.31.0 differs from the installed 0.30.1, so there is something to download. The five bytes of
  // "short" match neither the size of 10 nor the hash, so the pass ends in an error once the
  // download is released.
  std::ofstream(dir / "bootstrap.json") << R"({"components": {"netbird": {"version": "0.31.0",
      "url": ")" << portal << R"(/nb.exe", "sha256": ")"
                                        << std::string(64, 'a') << R"(", "size": 10}}})";
  startControl();

  auto start = Clock::now();
  auto first = request("POST", "/update", "X-Varlo: 1\r\n", host);
  auto took = Clock::now() - start;
  EXPECT_EQ(statusOf(first), 200);
  // The answer is held back for a short while to show a pass already under way, yet must not wait
  // for its end, as the download is still blocked here.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
  EXPECT_NE(bodyOf(first).find("\"state\":\"updating\""), std::string::npos) << bodyOf(first);
  EXPECT_NE(bodyOf(first).find("\"busy\":true"), std::string::npos);

  auto second = request("POST", "/update", "X-Varlo: 1\r\n", host);
  EXPECT_NE(bodyOf(second).find("\"busy\":true"), std::string::npos);
  release.set_value();

  std::string status;
  for (int i = 0; i < 500; ++i) {
    status = bodyOf(request("GET", "/status", "", host));
    if (status.find("\"busy\":false") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(status.find("\"state\":\"error\""), std::string::npos) << status;
  std::lock_guard lock(mu);
  // The second POST must have left this line instead of starting a pass beside the first.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find(" update: une mise à jour est déjà en cours\n") !=
                                  std::string::npos;
                         }),
            lines.end());
  installers.shutdown(1s);
}

}  // namespace
}  // namespace varlo::service
