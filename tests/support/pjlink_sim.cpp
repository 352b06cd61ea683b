#include "support/pjlink_sim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "crypto/bytes.h"
#include "crypto/digest.h"
#include "net/ip.h"
#include "net/socket.h"

namespace varlo::testsupport {

namespace {

constexpr std::size_t kDigestLength = 32;

// A parsed request "%<class><cmd> ?<arg>".
struct Request {
  char cls = 0;
  std::string cmd;
  std::string arg;
};

std::optional<Request> parseRequest(std::string_view line) {
  if (line.size() < 8 || line[0] != '%' || line.substr(6, 2) != " ?") return std::nullopt;
  return Request{line[1], std::string(line.substr(2, 4)), std::string(line.substr(8))};
}

}  // namespace

struct PJLinkSim::State {
  PJLinkSimConfig config;
  std::map<std::string, std::string> answers;
  std::uint16_t port = 0;
  net::Socket listener;
  Context ctx;
  CancelFunc stop;

  mutable std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  std::vector<std::string> commands;  // guarded by mu
  std::vector<std::jthread> workers;  // guarded by mu
  std::atomic<int> connections{0};

  void record(const std::string& line, const std::optional<Request>& req) {
    std::lock_guard lock(mu);
    requests.push_back(line);
    if (req) commands.push_back(req->cmd);
  }

  bool send(net::Socket& sock, const std::string& line) {
    return sock.writeAll(ctx, line + config.lineEnd, net::kNoTimeout).has_value();
  }

  void acceptLoop() {
    for (;;) {
      auto ready = net::detail::waitReady(ctx, listener.native(), false, std::nullopt);
      if (!ready) return;  // stopped
      int fd = ::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // the peer went away before it was accepted
      connections.fetch_add(1);
      auto sock = std::make_shared<net::Socket>(fd);
      std::lock_guard lock(mu);
      workers.emplace_back([this, sock] { serve(*sock); });
    }
  }

  // serve runs one connection: greeting, then one answer per request.
  void serve(net::Socket& sock) {
    const auto& c = config;
    if (!c.silent) {
      std::string greeting = c.greeting           ? *c.greeting
                             : c.password.empty() ? std::string("PJLINK 0")
                                                  : "PJLINK 1 " + c.challenge;
      if (!send(sock, greeting)) return;
    }
    bool first = true;
    bool stalled = false;
    for (;;) {
      auto line = sock.readLine(ctx, net::kNoTimeout, '\r');
      if (!line) return;  // closed by the poll, or stopped
      std::string text = *line;
      if (!text.empty() && text.front() == '\n') text.erase(0, 1);  // after a "\r\n"
      std::string_view body = text;
      if (first && !c.password.empty()) {
        std::string expected = crypto::toHex(crypto::md5(c.challenge + c.password));
        if (body.substr(0, kDigestLength) != expected) {
          record(text, parseRequest(body));
          (void)send(sock, "PJLINK ERRA");  // the device closes at once in any case
          return;
        }
        body.remove_prefix(kDigestLength);
      }
      first = false;
      auto req = parseRequest(body);
      record(text, req);
      if (stalled || !req) continue;
      if (req->cmd == c.closeAt) return;
      if (req->cmd == c.stallAt) {
        stalled = true;
        continue;
      }
      Duration wait = c.delay;
      if (auto it = c.delays.find(req->cmd); it != c.delays.end()) wait = it->second;
      if (wait > Duration::zero() && !sleepCtx(ctx, wait)) return;
      for (const auto& u : c.unrelated) {
        if (!send(sock, u)) return;
      }
      std::string answer = "ERR1";
      if (auto it = answers.find(req->cmd); it != answers.end()) answer = it->second;
      if (req->cls == '2' && c.deviceClass < '2') answer = "ERR1";
      if (!send(sock, fmt::format("%{}{}={}", req->cls, req->cmd, answer))) return;
    }
  }
};

std::map<std::string, std::string> PJLinkSim::defaultAnswers(char deviceClass) {
  std::map<std::string, std::string> a = {
      {"CLSS", std::string(1, deviceClass)},
      {"POWR", "1"},
      {"INPT", "31"},
      {"AVMT", "30"},
      {"ERST", "000000"},
      {"LAMP", "1234 1"},
      {"NAME", "Salle 101"},
      {"INF1", "EPSON"},
      {"INF2", "EB-L1500U"},
      {"INFO", ""},
  };
  if (deviceClass >= '2') {
    a["INNM"] = "HDMI 1";
    a["SVER"] = "1.04";
    a["SNUM"] = "X4AB0123";
    a["FILT"] = "120";
    a["IRES"] = "1920x1080";
  }
  return a;
}

Result<std::unique_ptr<PJLinkSim>> PJLinkSim::start(PJLinkSimConfig config) {
  auto ip = net::IpAddr::parse(config.address);
  if (!ip) return fail(ip.error());
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip->is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(config.port);
    auto b = ip->as4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(config.port);
    std::memcpy(&sin6->sin6_addr, ip->as16().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errnoError(errno));
  net::Socket listener(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 256) != 0) {
    return fail(wrapf(errnoError(errno), "simulateur PJLink sur {} : %w", config.address));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  std::uint16_t port =
      ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

  auto state = std::make_shared<State>();
  state->answers = defaultAnswers(config.deviceClass);
  for (const auto& [k, v] : config.answers) state->answers[k] = v;
  state->config = std::move(config);
  state->port = port;
  state->listener = std::move(listener);
  auto [ctx, stop] = withCancel(Context());
  state->ctx = ctx;
  state->stop = stop;
  {
    std::lock_guard lock(state->mu);
    state->workers.emplace_back([s = state.get()] { s->acceptLoop(); });
  }
  return std::unique_ptr<PJLinkSim>(new PJLinkSim(std::move(state)));
}

PJLinkSim::PJLinkSim(std::shared_ptr<State> state) : state_(std::move(state)) {}

PJLinkSim::~PJLinkSim() {
  state_->stop();
  // The accept loop may still add a worker until it sees the stop: take the list
  // under the lock until it stays empty.
  for (;;) {
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(state_->mu);
      workers.swap(state_->workers);
    }
    if (workers.empty()) break;
    workers.clear();  // joins
  }
}

std::uint16_t PJLinkSim::port() const {
  return state_->port;
}

const std::string& PJLinkSim::address() const {
  return state_->config.address;
}

std::vector<std::string> PJLinkSim::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> PJLinkSim::commands() const {
  std::lock_guard lock(state_->mu);
  return state_->commands;
}

int PJLinkSim::connections() const {
  return state_->connections.load();
}

}  // namespace varlo::testsupport
