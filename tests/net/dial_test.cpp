#include "net/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.h"

namespace varlo::net {
namespace {

using namespace std::chrono_literals;

// A generous bound proving that a wait ended because of the event under test and
// not because of some much longer limit.
constexpr Duration kPrompt = 2s;

// An owned descriptor of the test's own peers, with the reads and writes they do.
class Fd : public platform::Fd {
 public:
  using platform::Fd::Fd;

  void send(std::string_view data) const {
    ASSERT_EQ(::send(get(), data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Everything until the peer closes or `limit` bytes; bounded by a poll timeout.
  std::string receive(std::size_t limit) const {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
      pollfd p{get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
};

// A TCP socket bound to a loopback address with a port chosen by the system;
// listening unless told otherwise.
struct Listener {
  Fd fd;
  std::uint16_t port = 0;

  static std::optional<Listener> open(int family, int backlog, bool listen = true) {
    Listener l;
    l.fd = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (l.fd.get() < 0) return std::nullopt;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof *sin6;
    }
    if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
    if (listen && ::listen(l.fd.get(), backlog) != 0) return std::nullopt;
    len = sizeof ss;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return l;
  }

  // The next queued connection, or an empty Fd when none comes within `wait`.
  Fd accept(std::chrono::milliseconds wait = 2000ms) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return Fd();
    return Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

Listener listenLoopback(int backlog = 16) {
  auto l = Listener::open(AF_INET, backlog);
  EXPECT_TRUE(l) << "cannot listen on 127.0.0.1";
  return l ? std::move(*l) : Listener{};
}

// A connected pair: our Socket and the peer's accepted end.
struct Pair {
  Listener listener;
  Socket sock;
  Fd peer;
};

Pair connectedPair() {
  Pair p{listenLoopback(), {}, Fd()};
  auto s = dialTcp(Context(), "127.0.0.1", p.listener.port, 2s);
  EXPECT_TRUE(s) << s.error().message();
  if (s) p.sock = std::move(*s);
  p.peer = p.listener.accept();
  EXPECT_GE(p.peer.get(), 0);
  return p;
}

// Runs `fn` on another thread after `delay`; joins on destruction.
class Later {
 public:
  template <typename F>
  Later(Duration delay, F fn)
      : t_([delay, fn] {
          std::this_thread::sleep_for(delay);
          fn();
        }) {}
  ~Later() { t_.join(); }

 private:
  std::thread t_;
};

// A listener whose accept queue is full, so that one more connection attempt
// stays pending: listen with backlog 0 and queue connections until a short dial
// does not complete. nullopt when the system completes them all anyway.
struct FullListener {
  Listener listener;
  std::vector<Socket> queued;
};

std::optional<FullListener> fullListener() {
  auto l = Listener::open(AF_INET, 0);
  if (!l) return std::nullopt;
  FullListener f{std::move(*l), {}};
  for (int i = 0; i < 16; ++i) {
    auto s = dialTcp(Context(), "127.0.0.1", f.listener.port, 300ms);
    if (!s) {
      if (isError(s.error(), ErrTimeout)) return f;
      return std::nullopt;
    }
    f.queued.push_back(std::move(*s));
  }
  return std::nullopt;
}

TEST(Dial, ConnectsAndExchangesLines) {
  auto p = connectedPair();
  ASSERT_TRUE(p.sock.isOpen());

  ASSERT_TRUE(p.sock.writeAll(Context(), "%1CLSS ?\r", 1s));
  EXPECT_EQ(p.peer.receive(9), "%1CLSS ?\r");

  p.peer.send("PJLINK 0\r%1CLSS=1\r%1POWR=");
  auto first = p.sock.readLine(Context(), 1s, '\r');
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "PJLINK 0");
  auto second = p.sock.readLine(Context(), 1s, '\r');
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "%1CLSS=1");
  // The rest of a line arrives later; the kept bytes are not lost.
  Later send(50ms, [&] { p.peer.send("1\rtail"); });
  auto third = p.sock.readLine(Context(), 2s, '\r');
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, "%1POWR=1");
  std::uint8_t buf[16];
  auto n = p.sock.read(Context(), buf, 1s);  // read() hands out what readLine kept
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "tail");
}

TEST(Dial, ConnectsOverIpv6AndByName) {
  if (auto l6 = Listener::open(AF_INET6, 4)) {
    auto s = dialTcp(Context(), "::1", l6->port, 2s);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_GE(l6->accept().get(), 0);
  } else {
    std::printf("no IPv6 loopback here; only the IPv4 name case runs\n");
  }

  // "localhost" comes from the hosts file; the addresses are tried in order, so it
  // works whether or not ::1 is listed before 127.0.0.1.
  addrinfo* list = nullptr;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV;
  if (::getaddrinfo("localhost", "1", &hints, &list) != 0) GTEST_SKIP() << "localhost unknown";
  ::freeaddrinfo(list);
  auto l = listenLoopback();
  auto s = dialTcp(Context(), "localhost", l.port, 5s);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_GE(l.accept().get(), 0);
}

TEST(Dial, RefusedPort) {
  // Bound but not listening: the port is ours and nobody accepts on it.
  auto closed = Listener::open(AF_INET, 0, /*listen=*/false);
  ASSERT_TRUE(closed);
  auto start = Clock::now();
  auto s = dialTcp(Context(), "127.0.0.1", closed->port, 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(isError(s.error(), ErrRefused)) << s.error().message();
  EXPECT_EQ(s.error().message(),
            fmt::format("connexion à 127.0.0.1:{} : connexion refusée", closed->port));
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(Dial, BadHostsFailWithoutConnecting) {
  for (std::string_view host : {"", "fe80::1%no-such-interface0"}) {
    SCOPED_TRACE(host);
    auto s = dialTcp(Context(), host, 80, 1s);
    ASSERT_FALSE(s);
    EXPECT_FALSE(isTimeout(s.error()));
  }
  EXPECT_EQ(joinHostPort("fe80::1%eth0", 4352), "[fe80::1%eth0]:4352");
  EXPECT_EQ(joinHostPort("192.168.1.20", 80), "192.168.1.20:80");
}

TEST(Dial, CancelledContextDialsNothing) {
  auto l = listenLoopback();
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  auto s = dialTcp(ctx, "127.0.0.1", l.port, 1s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(isError(s.error(), ErrCanceled));
  EXPECT_LT(l.accept(100ms).get(), 0);  // no connection was attempted
}

TEST(Dial, TimeLimitEndsAPendingConnect) {
  auto full = fullListener();
  if (!full) GTEST_SKIP() << "this system completes connections beyond the backlog";

  auto start = Clock::now();
  auto s = dialTcp(Context(), "127.0.0.1", full->listener.port, 200ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(isError(s.error(), ErrTimeout)) << s.error().message();
  EXPECT_TRUE(isTimeout(s.error()));
  EXPECT_LT(Clock::now() - start, kPrompt);

  // The Context's deadline ends it as well, recognisably as the Context's.
  auto [ctx, cancel] = withTimeout(Context(), 200ms);
  s = dialTcp(ctx, "127.0.0.1", full->listener.port, 10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(isError(s.error(), ErrDeadlineExceeded)) << s.error().message();
  EXPECT_TRUE(isTimeout(s.error()));
}

TEST(Dial, CancelEndsAPendingConnect) {
  auto full = fullListener();
  if (!full) GTEST_SKIP() << "this system completes connections beyond the backlog";
  auto [ctx, cancel] = withCancel(Context());
  Later later(50ms, [cancel = cancel] { cancel(); });
  auto start = Clock::now();
  auto s = dialTcp(ctx, "127.0.0.1", full->listener.port, 30s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(isError(s.error(), ErrCanceled)) << s.error().message();
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(Socket, ReadTimesOutOnASilentPeer) {
  auto p = connectedPair();
  std::uint8_t buf[8];
  auto start = Clock::now();
  auto n = p.sock.read(Context(), buf, 100ms);
  ASSERT_FALSE(n);
  EXPECT_TRUE(isError(n.error(), ErrTimeout)) << n.error().message();
  EXPECT_LT(Clock::now() - start, kPrompt);

  auto [ctx, cancel] = withTimeout(Context(), 100ms);
  n = p.sock.read(ctx, buf, 30s);
  ASSERT_FALSE(n);
  EXPECT_TRUE(isError(n.error(), ErrDeadlineExceeded)) << n.error().message();
  EXPECT_TRUE(isTimeout(n.error()));

  // A line that never ends times out as a whole, even while bytes trickle in.
  p.peer.send("PJLINK");
  Later trickle(60ms, [&] { p.peer.send(" 1"); });
  auto line = p.sock.readLine(Context(), 150ms, '\r');
  ASSERT_FALSE(line);
  EXPECT_TRUE(isError(line.error(), ErrTimeout)) << line.error().message();
}

TEST(Socket, CancelEndsAPendingRead) {
  auto p = connectedPair();
  auto [ctx, cancel] = withCancel(Context());
  Later later(50ms, [cancel = cancel] { cancel(); });
  std::uint8_t buf[8];
  auto start = Clock::now();
  auto n = p.sock.read(ctx, buf, kNoTimeout);
  ASSERT_FALSE(n);
  EXPECT_TRUE(isError(n.error(), ErrCanceled)) << n.error().message();
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(Socket, EndOfStream) {
  auto p = connectedPair();
  p.peer.send("abc");
  p.peer.reset();
  auto line = p.sock.readLine(Context(), 1s);
  ASSERT_FALSE(line);
  EXPECT_TRUE(isError(line.error(), ErrEof)) << line.error().message();
  std::uint8_t buf[8];
  auto n = p.sock.read(Context(), buf, 1s);  // the unfinished line is still there
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "abc");
  n = p.sock.read(Context(), buf, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(Socket, LongLinesAreRefused) {
  auto p = connectedPair();
  p.peer.send(std::string(100, 'x') + "\n");
  auto line = p.sock.readLine(Context(), 1s, '\n', 64);
  ASSERT_FALSE(line);
  EXPECT_FALSE(isTimeout(line.error()));
}

TEST(Socket, WritesEverythingAndTimesOutWhenThePeerStopsReading) {
  auto p = connectedPair();
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  {
    std::thread reader([&] { received = p.peer.receive(data.size()); });
    auto w = p.sock.writeAll(Context(), data, 10s);
    reader.join();
    ASSERT_TRUE(w) << w.error().message();
  }
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";

  // Nobody reads now: the buffers of both ends fill up and the write ends at its
  // time limit. Four times their total size is more than they can take.
  int sndbuf = 0, rcvbuf = 0;
  socklen_t len = sizeof(int);
  ::getsockopt(p.sock.native(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  len = sizeof(int);
  ::getsockopt(p.peer.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
  std::string more(4 * (std::size_t(sndbuf) + std::size_t(rcvbuf)) + (1 << 20), 'y');
  auto start = Clock::now();
  auto w = p.sock.writeAll(Context(), more, 200ms);
  ASSERT_FALSE(w);
  EXPECT_TRUE(isError(w.error(), ErrTimeout)) << w.error().message();
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(Socket, ClosedAndMovedFromSocketsFail) {
  auto p = connectedPair();
  Socket moved = std::move(p.sock);
  EXPECT_FALSE(p.sock.isOpen());
  EXPECT_TRUE(moved.isOpen());
  std::uint8_t buf[4];
  auto n = p.sock.read(Context(), buf, 1s);
  ASSERT_FALSE(n);
  EXPECT_TRUE(isError(n.error(), ErrClosed));
  moved.close();
  auto w = moved.writeAll(Context(), "x", 1s);
  ASSERT_FALSE(w);
  EXPECT_TRUE(isError(w.error(), ErrClosed));
  EXPECT_EQ(p.peer.receive(1), "");  // the peer sees the end of the stream
}

}  // namespace
}  // namespace varlo::net
