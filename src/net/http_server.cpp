// The listener and the socket side of connections: accepting, one thread per
// connection, reads and writes with deadlines, and the three-step shutdown.
#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http_server_internal.h"
#include "net/socket.h"

namespace varlo::http {

namespace {

// Pause before accepting again after a failed accept or connection set-up (out of
// descriptors, of threads...): doubled at each failure in a row, up to the maximum.
constexpr Duration kAcceptRetryDelay = std::chrono::milliseconds(50);
constexpr Duration kAcceptRetryMax = std::chrono::seconds(1);
// At the cap, how long the accept loop waits for closed connections to end.
constexpr Duration kRoomWait = std::chrono::milliseconds(200);
// How often shutdown looks for connections that became idle during the grace.
constexpr Duration kShutdownPoll = std::chrono::milliseconds(20);

Endpoint toEndpoint(const Result<net::SocketAddress>& a) {
  if (!a) return {};
  return Endpoint{a->ip, a->port};
}

// A connection's socket. Its reads and writes run on the connection's thread: tried at
// once (the socket is non-blocking) and, when they would block, a wait for readiness
// until the deadline, which abort() from another thread ends at once.
class SocketTransport : public detail::Transport {
 public:
  explicit SocketTransport(net::Socket sock) : sock_(std::move(sock)) {
    auto [ctx, cancel] = withCancel(Context());
    abortCtx_ = ctx;
    abortWait_ = cancel;
  }

  void prepare() {
    auto fd = sock_.native();
    net::detail::setNoDelay(fd);
    detail::enableKeepAlive(static_cast<std::intptr_t>(fd));
    remote_ = toEndpoint(net::remoteAddress(fd));
    local_ = toEndpoint(net::localAddress(fd));
  }

  Result<std::size_t> readSome(std::span<char> buf, detail::Deadline deadline) override {
    for (;;) {
      if (aborted_) return fail(ErrServerClosed);
      auto n = net::detail::recvSome(sock_.native(), buf);
      if (!n) return brokenError();
      if (*n) return **n;
      if (auto r = wait(false, deadline); !r) return fail(r.error());
    }
  }

  Result<std::size_t> writeSome(std::span<const std::string_view> bufs,
                                detail::Deadline deadline) override {
    for (;;) {
      if (aborted_) return fail(ErrServerClosed);
      auto n = net::detail::sendSome(sock_.native(), bufs);
      if (!n) return brokenError();
      if (*n) return **n;
      if (auto r = wait(true, deadline); !r) return fail(r.error());
    }
  }

  Result<bool> sendFile(net::NativeFile file, std::uint64_t offset, std::uint64_t length,
                        Duration writeTimeout) override {
    if (aborted_) return fail(ErrServerClosed);
    auto waitWritable = [&]() -> Result<void> {
      return wait(true, detail::deadlineAfter(writeTimeout));
    };
    auto r = detail::sendFileToSocket(static_cast<std::intptr_t>(sock_.native()), file, offset,
                                      length, waitWritable);
    if (!r && aborted_) return fail(ErrServerClosed);
    return r;
  }

  void closeWrite() override { (void)sock_.shutdownWrite(); }

  Endpoint remote() const override { return remote_; }
  Endpoint local() const override { return local_; }

  // From any thread: makes the connection's reads and writes fail from now on and
  // wakes a wait in progress.
  void abort() {
    std::lock_guard lock(closeMu_);
    aborted_ = true;
    abortWait_();
    if (closed_) return;
    // shutdown() only reaches the operating system's socket, which stays open (and
    // its number taken) until close() below, under the same lock.
    net::detail::shutdownBoth(sock_.native());
  }

  // From the connection's thread, once it is done.
  void close() {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    net::detail::shutdownBoth(sock_.native());
    sock_.close();
  }

 private:
  Result<std::size_t> brokenError() {
    if (aborted_) return fail(ErrServerClosed);
    return fail(ErrClientGone);
  }

  Result<void> wait(bool write, detail::Deadline deadline) {
    auto r = detail::waitSocket(static_cast<std::intptr_t>(sock_.native()), write, deadline,
                                abortCtx_);
    if (aborted_) return fail(ErrServerClosed);
    if (!r && isError(r.error(), ErrTimeout)) return fail(ErrTimeout);
    if (!r) return fail(ErrClientGone);
    return {};
  }

  net::Socket sock_;
  Context abortCtx_;
  CancelFunc abortWait_;
  std::atomic<bool> aborted_{false};
  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
  Endpoint remote_;
  Endpoint local_;
};

}  // namespace

std::size_t connectionCap(std::uint64_t fileLimit) {
  if (fileLimit == 0) return kMaxConnections;
  std::uint64_t n = fileLimit > kReservedDescriptors
                        ? (fileLimit - kReservedDescriptors) / kDescriptorsPerConnection
                        : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, kMinConnections, kMaxConnections));
}

namespace detail {

struct Connection;

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opt(std::move(o)),
        logf(opt.logPrefix),
        cap(opt.maxConnections > 0 ? opt.maxConnections : connectionCap(descriptorLimit())) {
    auto [c, cancel] = withCancel(opt.baseContext);
    ctx = c;
    cancelAll = cancel;
    auto [a, stop] = withCancel(Context());
    acceptCtx = a;
    stopAccept = stop;
  }

  // A connection thread still running when the state goes (a straggler that outlived
  // shutdown holds the last reference) is let go: it ends on its own.
  ~ServerState() {
    for (auto& [id, t] : threads) {
      if (t.joinable()) t.detach();
    }
  }

  // The accept loop, on its own thread until shutdown.
  void acceptLoop();
  // After a failure: logged once per outage, then a pause before the next accept.
  void retryAccept(std::string_view what);
  void launch(const std::shared_ptr<Connection>& conn);
  // Makes room for one more connection under the cap (closing the oldest connection
  // waiting for a request if need be); false when every connection is busy.
  bool makeRoom(std::unique_lock<std::mutex>& lock);
  // Joins the threads of the connections that are over, so none is still ending
  // (thread-local clean-up included) once the server says it is done.
  void reapFinished(std::unique_lock<std::mutex>& lock);

  template <typename... Args>
  void logLine(fmt::format_string<Args...> f, Args&&... args) {
    if (!opt.logPrefix.empty()) logf(f, std::forward<Args>(args)...);
  }

  Handler handler;
  ServerOptions opt;
  log::Logger logf;
  net::Listener listener;
  // Ended by shutdown: the accept loop stops.
  Context acceptCtx;
  CancelFunc stopAccept;
  std::thread acceptThread;
  Context ctx;
  CancelFunc cancelAll;
  std::atomic<bool> closing{false};
  const std::size_t cap;
  bool acceptFailing = false;  // only touched by the accept thread
  Duration retryDelay{};       // only touched by the accept thread
  bool atCap = false;          // guarded by mu

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<Connection>> conns;  // guarded by mu
  std::map<std::uint64_t, std::thread> threads;                // guarded by mu
  std::vector<std::uint64_t> finished;                         // guarded by mu
  std::uint64_t nextId = 0;                                    // guarded by mu
  bool listening = false;                                      // guarded by mu
  bool shutDown = false;                                       // guarded by mu
  Endpoint bound;                                              // guarded by mu
};

struct Connection : ConnControl {
  Connection(ServerState& s, net::Socket sock) : state(s), transport(std::move(sock)) {}

  bool beginRequest() override {
    std::lock_guard lock(mu);
    if (dropped) return false;
    idle = false;
    return true;
  }
  void endRequest() override {
    std::lock_guard lock(mu);
    idle = true;
  }
  bool closing() const override { return state.closing.load(); }

  void closeIfIdle() {
    std::lock_guard lock(mu);
    if (!idle || dropped) return;
    dropped = true;
    transport.abort();
  }
  void abort() {
    std::lock_guard lock(mu);
    dropped = true;
    transport.abort();
  }
  // Closes the connection if it waits for a request; false when it is busy.
  bool evictIfIdle() {
    std::lock_guard lock(mu);
    if (dropped) return false;
    if (!idle) return false;
    dropped = true;
    transport.abort();
    return true;
  }
  bool isDropped() {
    std::lock_guard lock(mu);
    return dropped;
  }

  ServerState& state;
  SocketTransport transport;
  TimePoint accepted = Clock::now();
  std::mutex mu;
  bool idle = true;      // guarded by mu
  bool dropped = false;  // guarded by mu
};

void ServerState::acceptLoop() {
  for (;;) {
    auto sock = listener.accept(acceptCtx);
    if (acceptCtx.done()) return;
    if (!sock) {
      retryAccept(sock.error().message());
      continue;
    }
    try {
      auto conn = std::make_shared<Connection>(*this, std::move(*sock));
      conn->accepted = Clock::now();
      launch(conn);
    } catch (const std::exception& e) {
      retryAccept(e.what());
      continue;
    }
    if (acceptFailing) logLine("accepting again");
    acceptFailing = false;
    retryDelay = Duration::zero();
  }
}

void ServerState::retryAccept(std::string_view what) {
  if (!acceptFailing) logLine("accept failed: {}", what);
  acceptFailing = true;
  retryDelay = retryDelay == Duration::zero() ? kAcceptRetryDelay
                                              : std::min<Duration>(retryDelay * 2, kAcceptRetryMax);
  (void)acceptCtx.waitFor(retryDelay);
}

bool ServerState::makeRoom(std::unique_lock<std::mutex>& lock) {
  // Closed connections count until their threads end, which is a matter of
  // moments: a few are allowed on top of the cap, and beyond those the accept loop
  // waits for them a little.
  const std::size_t hard = cap + cap / 4 + 1;
  if (conns.size() >= hard) {
    cv.wait_for(lock, kRoomWait, [&] { return conns.size() < hard || closing; });
  }
  std::size_t live = 0;
  for (auto& [id, c] : conns) {
    if (!c->isDropped()) ++live;
  }
  if (live < cap && conns.size() < hard) {
    if (atCap) logLine("{} connections: under the cap again", live);
    atCap = false;
    return true;
  }
  if (!atCap) logLine("{} connections: cap reached, closing those that wait", live);
  atCap = true;
  if (conns.size() >= hard) return false;
  // The oldest first: the map is in the order of arrival.
  for (auto& [id, c] : conns) {
    if (c->evictIfIdle()) return true;
  }
  return false;
}

void ServerState::reapFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (auto id : finished) {
    auto it = threads.find(id);
    if (it == threads.end()) continue;
    done.push_back(std::move(it->second));
    threads.erase(it);
  }
  finished.clear();
  if (done.empty()) return;
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void ServerState::launch(const std::shared_ptr<Connection>& conn) {
  std::unique_lock lock(mu);
  reapFinished(lock);
  if (closing || !makeRoom(lock)) {
    conn->transport.close();
    return;
  }
  std::uint64_t id = nextId++;
  conns.emplace(id, conn);
  conn->transport.prepare();
  // The thread shares ownership of the server's state, so a request that outlives
  // shutdown (torn down, its handler still returning) never touches freed memory.
  // Its last step waits for the lock held here, so it is always found in `threads`.
  auto self = shared_from_this();
  try {
    threads.emplace(id, std::thread([conn, id, self] {
                      detail::serveConnection(conn->transport, *conn, self->handler, self->opt,
                                              self->ctx, conn->accepted);
                      conn->transport.close();
                      std::lock_guard lock(self->mu);
                      self->conns.erase(id);
                      self->finished.push_back(id);
                      self->cv.notify_all();
                    }));
  } catch (const std::system_error&) {
    // No thread to be had: the accept loop logs it once and pauses.
    conn->transport.close();
    conns.erase(id);
    cv.notify_all();
    throw;
  }
}

}  // namespace detail

Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_shared<detail::ServerState>(std::move(handler), std::move(options))) {}

Server::~Server() {
  shutdown(Duration::zero());
}

Result<void> Server::listen(std::string_view host, std::uint16_t port) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.listening || s.shutDown) return fail("serveur déjà démarré");
  }
  auto l = net::Listener::open(host, port);
  if (!l) return fail(l.error());
  detail::ignoreBrokenPipe();
  {
    std::lock_guard lock(s.mu);
    s.bound = Endpoint{l->address().ip, l->address().port};
    s.listening = true;
  }
  s.listener = std::move(*l);
  s.acceptThread = std::thread([st = state_.get()] {
    // A failure escaping a step of the accept loop must not end the process: the
    // loop goes on (the step itself logged and paused).
    for (;;) {
      try {
        st->acceptLoop();
        return;
      } catch (const std::exception& e) {
        st->logLine("accept loop: {}", e.what());
      }
    }
  });
  return {};
}

std::uint16_t Server::port() const {
  std::lock_guard lock(state_->mu);
  return state_->bound.port;
}

Endpoint Server::address() const {
  std::lock_guard lock(state_->mu);
  return state_->bound;
}

std::size_t Server::activeConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

bool Server::shutdown(Duration grace) {
  auto& s = *state_;
  bool wasListening;
  {
    std::lock_guard lock(s.mu);
    if (s.shutDown) return s.conns.empty();
    s.shutDown = true;
    wasListening = s.listening;
  }
  // 1. Stop accepting.
  s.closing = true;
  if (wasListening) {
    s.stopAccept();
    s.acceptThread.join();
    s.listener.close();
  }
  // 2. Close idle connections (again as others become idle) and let the others
  // finish until the grace ends.
  auto deadline = Clock::now() + grace;
  std::unique_lock lock(s.mu);
  for (;;) {
    for (auto& [id, c] : s.conns) c->closeIfIdle();
    if (s.conns.empty() || Clock::now() >= deadline) break;
    s.cv.wait_until(lock, std::min(deadline, Clock::now() + kShutdownPoll));
  }
  bool clean = s.conns.empty();
  // 3. Tear down the rest: their reads and writes fail, then their contexts end (in
  // this order, so a handler woken by its context can no longer write).
  if (!clean) {
    s.logLine("shutdown: {} request(s) still running after the grace", s.conns.size());
    for (auto& [id, c] : s.conns) c->abort();
  }
  s.cancelAll();
  if (!clean) s.cv.wait_for(lock, s.opt.stragglerWait, [&] { return s.conns.empty(); });
  s.reapFinished(lock);
  return clean;
}

}  // namespace varlo::http
