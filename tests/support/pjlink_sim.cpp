/*
 * Plays a projector over real TCP: start() binds the listener, fills a State and launches the
 * accept loop, which gives each connection its own thread running serve(). All threads share that
 * State: its configuration, answers, listener and context are set before the first thread starts
 * and only read afterwards, while the logs and the thread list change under mu. The destructor
 * cancels the context that every accept, read, write and sleep receives, then joins the threads.
 */
#include "support/pjlink_sim.h"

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

// An MD5 digest is 16 bytes, so its hex form takes 32 characters.
constexpr std::size_t kDigestLength = 32;

// A parsed request "%<class><cmd> ?<arg>".
struct Request {
  char cls = 0;
  std::string cmd;
  std::string arg;
};

// "%1POWR ?" is the shortest valid line, 8 characters: class '1' at index 1, "POWR" at 2 to 5, "
// ?" at 6 and 7, and an empty argument. The size test must come first, as the indexing after it
// relies on it.
std::optional<Request> parseRequest(std::string_view line) {
  if (line.size() < 8 || line[0] != '%' || line.substr(6, 2) != " ?") return std::nullopt;
  return Request{line[1], std::string(line.substr(2, 4)), std::string(line.substr(8))};
}

}  // namespace

struct PJLinkSim::State {
  PJLinkSimConfig config;
  std::map<std::string, std::string> answers;
  std::uint16_t port = 0;
  net::Listener listener;
  Context ctx;
  CancelFunc stop;

  mutable std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  std::vector<std::string> commands;  // guarded by mu
  std::vector<std::jthread> workers;  // guarded by mu
  std::atomic<int> connections{0};

  // A malformed line goes into requests only, so the two lists can differ in length.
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
      auto sock = listener.accept(ctx);
      // Tested before the result, so a stop ends the loop even if accept delivered a socket, which
      // is then dropped uncounted.
      if (ctx.done()) return;  // stopped
      if (!sock) {
        // Out of descriptors or the like: a moment before the next try.
        if (!sleepCtx(ctx, std::chrono::milliseconds(10))) return;
        continue;
      }
      connections.fetch_add(1);
      auto shared = std::make_shared<net::Socket>(std::move(*sock));
      std::lock_guard lock(mu);
      // Finished workers stay in the list until the destructor joins them.
      workers.emplace_back([this, shared] { serve(*shared); });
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
        // A line shorter than 32 characters yields a shorter substring, which simply compares
        // unequal.
        if (body.substr(0, kDigestLength) != expected) {
          // The body still starts with whatever was sent as digest; a plain "%1POWR ?" sent
          // without one parses, so its command is logged although refused.
          record(text, parseRequest(body));
          (void)send(sock, "PJLINK ERRA");  // the device closes at once in any case
          return;
        }
        body.remove_prefix(kDigestLength);
      }
      first = false;
      auto req = parseRequest(body);
      record(text, req);
      // Recorded first, so lines after a stall still show up in the logs while the connection
      // stays open unanswered.
      if (stalled || !req) continue;
      // A parsed command has exactly four characters, so an unset closeAt or stallAt matches
      // nothing.
      if (req->cmd == c.closeAt) return;
      if (req->cmd == c.stallAt) {
        stalled = true;
        continue;
      }
      Duration wait = c.delay;
      // Replaces the general delay rather than adding to it: a zero entry makes that one command
      // immediate.
      if (auto it = c.delays.find(req->cmd); it != c.delays.end()) wait = it->second;
      if (wait > Duration::zero() && !sleepCtx(ctx, wait)) return;
      for (const auto& u : c.unrelated) {
        if (!send(sock, u)) return;
      }
      std::string answer = "ERR1";
      if (auto it = answers.find(req->cmd); it != answers.end()) answer = it->second;
      // Comes last so that it overrides configured answers too: a class '1' device replies
      // "%2INNM=ERR1" to "%2INNM ?".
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
  auto listener = net::Listener::open(config.address, config.port);
  if (!listener) {
    return fail(wrapf(listener.error(), "simulateur PJLink sur {} : %w", config.address));
  }
  std::uint16_t port = listener->address().port;

  auto state = std::make_shared<State>();
  state->answers = defaultAnswers(config.deviceClass);
  // Merged key by key over the defaults; must run before config is moved away below.
  for (const auto& [k, v] : config.answers) state->answers[k] = v;
  state->config = std::move(config);
  state->port = port;
  state->listener = std::move(*listener);
  auto [ctx, stop] = withCancel(Context());
  state->ctx = ctx;
  state->stop = stop;
  {
    std::lock_guard lock(state->mu);
    // A raw pointer, because a shared_ptr held by a thread that State itself owns would form a
    // cycle. The destructor joins before it releases State.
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
    // Joined outside the lock, since workers need mu to record and the accept loop needs it to
    // add. Once the first pass has joined the accept loop, nothing can add more, and the next pass
    // takes what it added meanwhile.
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
