// Test harness of the client's file manager backend: real file servers of the
// service as the managed PCs (each with a share in a temporary folder), a portal
// stand-in that hands out file sessions with tokens signed by the test key, the
// backend's routes on a real loopback server, and the page as an HTTP client of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "client/files/files.h"
#include "client/files/routes.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"
#include "service/files_peer.h"

namespace varlo::clientfilestest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::files::fileAgents;
using client::files::FileAgentsOptions;
using client::files::filesSession;
using filestest::Answer;
using filestest::namesIn;
using filestest::q;
using filestest::readText;
using filestest::ServerUnderTest;
using filestest::Signer;
using filestest::TempDir;
using filestest::writeText;

// The portal client's signed-out error, as the client's portal has one.
inline const Error kLoggedOut("Session expirée, reconnecte-toi.");

inline std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A managed PC: its file server's address and IP (as its tokens name it) and its
// share "docs" (writable; "ro" is the same folder, read-only).
struct PC {
  std::string url;  // "http://ADDR:PORT"
  std::string ip;
  fs::path share;
};

// The portal's side of file sessions: one session per machine ID, with a fresh
// token at each call; the test can make it refuse, sign with another key or hand out
// short-lived tokens.
class Portal {
 public:
  explicit Portal(const Signer& signer) : signer_(signer) {}

  void add(std::int64_t machine, PC pc) {
    std::lock_guard lock(mu_);
    pcs_[machine] = std::move(pc);
  }
  // What the next calls do instead of a good session: an error, or a session whose
  // token another key signed (the file server refuses it with 401).
  void failWith(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  void forgeNext(int n) { forge_ = n; }
  // Every token of `machine` signed by another key from now on.
  void forgeFor(std::int64_t machine) {
    std::lock_guard lock(mu_);
    forgedMachines_.push_back(machine);
  }
  // The lifetime of the next tokens, in seconds.
  void lifetime(std::int64_t s) { lifetime_ = s; }
  int calls() const { return calls_; }

  client::files::SessionSource source() {
    return [this](const Context&, std::int64_t machine) { return session(machine); };
  }

  Result<filesSession> session(std::int64_t machine) {
    ++calls_;
    std::lock_guard lock(mu_);
    if (fail_) return varlo::fail(*fail_);
    auto it = pcs_.find(machine);
    if (it == pcs_.end()) return varlo::fail("machine inconnue");
    const PC& pc = it->second;
    filetoken::Claims c;
    c.IP = pc.ip;
    c.User = "tech@example.fr";
    c.Roots = {{"docs", pc.share.string(), true}, {"ro", pc.share.string(), false}};
    c.Exp = nowSeconds() + lifetime_;
    filesSession s;
    s.URL = pc.url;
    bool forged = std::find(forgedMachines_.begin(), forgedMachines_.end(), machine) !=
                  forgedMachines_.end();
    if (forge_ > 0) {
      --forge_;
      forged = true;
    }
    s.Token = forged ? other_.token(c) : signer_.token(c);
    s.Roots = {{"docs", true}, {"ro", false}};
    s.ExpiresAt = c.Exp;
    return s;
  }

 private:
  const Signer& signer_;
  Signer other_;
  std::mutex mu_;
  std::map<std::int64_t, PC> pcs_;
  std::optional<Error> fail_;
  std::vector<std::int64_t> forgedMachines_;
  std::atomic<int> forge_{0};
  std::atomic<std::int64_t> lifetime_{3600};
  std::atomic<int> calls_{0};
};

// The client's loopback interface with the file manager's routes only.
class LocalServer {
 public:
  explicit LocalServer(fileAgents& files) {
    http::Router router;
    client::files::addFilesRoutes(router, files);
    http::ServerOptions o;
    o.maxBodyBytes = 65'536;  // the guard's cap; the upload route lifts it
    server_ = std::make_unique<http::Server>(router.handler(), o);
    auto r = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  ~LocalServer() { server_->shutdown(1s); }
  const std::string& url() const { return base_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

// The page: requests to the client's loopback interface.
class Page {
 public:
  explicit Page(std::string base)
      : base_(std::move(base)),
        client_(http::ClientOptions{.timeout = 60s, .connectTimeout = 5s, .noProxy = true}) {}

  Answer get(const std::string& target) const { return send("GET", target, {}); }
  Answer post(const std::string& target, std::string body) const {
    return send("POST", target, std::move(body));
  }
  // A body streamed from `reader` with `length` declared (-1: chunked).
  Answer upload(const std::string& target, http::BodyReader reader, std::int64_t length) const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = base_ + target;
    req.bodyReader = std::move(reader);
    req.bodyLength = length;
    return finish(std::move(req));
  }
  Answer send(std::string method, const std::string& target, std::string body) const {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + target;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.set("Content-Type", "application/json");
    return finish(std::move(req));
  }

 private:
  Answer finish(http::ClientRequest req) const {
    Answer a;
    auto resp = client_.send(Context(), std::move(req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return a;
    a.status = resp->status();
    a.headers = resp->headers();
    auto body = resp->readAll(64 << 20);
    EXPECT_TRUE(body) << (body ? "" : body.error().message());
    if (body) a.body = std::move(*body);
    return a;
  }

  std::string base_;
  http::Client client_;
};

// Options for fast tests: the follow-up of pull jobs stays as in production.
inline FileAgentsOptions testOptions() {
  FileAgentsOptions o;
  o.agentClient.timeout = 30s;
  o.agentClient.connectTimeout = 5s;
  o.agentClient.responseHeaderTimeout = 20s;
  o.uploadClient.connectTimeout = 5s;
  o.uploadClient.responseHeaderTimeout = 20s;
  return o;
}

// Decodes an answer's body into a record.
template <typename T>
T decoded(const Answer& a) {
  T out{};
  auto r = json::decode(a.body, out);
  EXPECT_TRUE(r) << a.body;
  return out;
}

}  // namespace varlo::clientfilestest
