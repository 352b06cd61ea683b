// The socket layer seen through its own listener: what runs the same on every
// system (Linux, and Windows under Wine).
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/dial.h"
#include "net/socket.h"

namespace varlo::net {
namespace {

using namespace std::chrono_literals;

// A generous bound proving that a wait ended because of the event under test and
// not because of some much longer limit.
constexpr Duration kPrompt = 2s;

// Runs `fn` after `delay` on a thread of its own; joined on destruction.
class Later {
 public:
  Later(Duration delay, std::function<void()> fn)
      : t_([delay, fn = std::move(fn)] {
          std::this_thread::sleep_for(delay);
          fn();
        }) {}
  ~Later() { t_.join(); }

 private:
  std::thread t_;
};

Listener listenLoopback() {
  auto l = Listener::open("127.0.0.1", 0);
  EXPECT_TRUE(l) << l.error().message();
  return l ? std::move(*l) : Listener();
}

// A connected pair: `sock` dialed, `peer` accepted.
struct Pair {
  Socket sock;
  Socket peer;
};

Pair connectedPair(Listener& l) {
  Pair p;
  auto s = dialTcp(Context(), "127.0.0.1", l.address().port, 2s);
  EXPECT_TRUE(s) << s.error().message();
  if (s) p.sock = std::move(*s);
  auto [ctx, cancel] = withTimeout(Context(), 5s);
  auto a = l.accept(ctx);
  EXPECT_TRUE(a) << a.error().message();
  if (a) p.peer = std::move(*a);
  return p;
}

TEST(Listener, AcceptsAndBothSidesExchangeLines) {
  auto l = listenLoopback();
  EXPECT_EQ(l.address().ip, "127.0.0.1");
  EXPECT_NE(l.address().port, 0);
  auto p = connectedPair(l);
  ASSERT_TRUE(p.sock.isOpen() && p.peer.isOpen());

  // The two ends see each other's addresses.
  auto dialedFrom = localAddress(p.sock.native());
  auto acceptedFrom = remoteAddress(p.peer.native());
  ASSERT_TRUE(dialedFrom && acceptedFrom);
  EXPECT_EQ(acceptedFrom->ip, "127.0.0.1");
  EXPECT_EQ(acceptedFrom->port, dialedFrom->port);
  auto acceptedOn = localAddress(p.peer.native());
  ASSERT_TRUE(acceptedOn);
  EXPECT_EQ(acceptedOn->port, l.address().port);

  ASSERT_TRUE(p.sock.writeAll(Context(), "%1CLSS ?\r", 1s));
  auto got = p.peer.readLine(Context(), 1s, '\r');
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "%1CLSS ?");

  ASSERT_TRUE(p.peer.writeAll(Context(), "PJLINK 0\r%1CLSS=1\r%1POWR=", 1s));
  auto first = p.sock.readLine(Context(), 1s, '\r');
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "PJLINK 0");
  auto second = p.sock.readLine(Context(), 1s, '\r');
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "%1CLSS=1");
  // The rest of a line arrives later; the kept bytes are not lost.
  Later send(50ms, [&] { ASSERT_TRUE(p.peer.writeAll(Context(), "1\rtail", 1s)); });
  auto third = p.sock.readLine(Context(), 2s, '\r');
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, "%1POWR=1");
  std::uint8_t buf[16];
  auto n = p.sock.read(Context(), buf, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "tail");

  // The end of the peer's stream: a line cut short fails with ErrEof, its bytes
  // stay readable, then a read gives 0.
  ASSERT_TRUE(p.peer.writeAll(Context(), "half", 1s));
  ASSERT_TRUE(p.peer.shutdownWrite());
  auto line = p.sock.readLine(Context(), 1s);
  ASSERT_FALSE(line);
  EXPECT_TRUE(isError(line.error(), ErrEof)) << line.error().message();
  n = p.sock.read(Context(), buf, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "half");
  n = p.sock.read(Context(), buf, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(Listener, RefusesTakenAddressesAndBadHosts) {
  auto l = listenLoopback();
  auto again = Listener::open("127.0.0.1", l.address().port);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with(
      fmt::format("écoute sur 127.0.0.1:{} : ", l.address().port)))
      << again.error().message();

  auto bad = Listener::open("not an address", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "adresse d'écoute invalide \"not an address\"");

  auto local = Listener::open("localhost", 0);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->address().ip, "127.0.0.1");
}

TEST(Listener, DialingAClosedPortIsRefused) {
  std::uint16_t port;
  {
    auto l = listenLoopback();
    port = l.address().port;
  }
  auto start = Clock::now();
  auto s = dialTcp(Context(), "127.0.0.1", port, 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(isError(s.error(), ErrRefused)) << s.error().message();
  EXPECT_EQ(s.error().message(), fmt::format("connexion à 127.0.0.1:{} : connexion refusée", port));
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(Listener, DialsByName) {
  auto l = listenLoopback();
  auto s = dialTcp(Context(), "localhost", l.address().port, 5s);
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = withTimeout(Context(), 5s);
  EXPECT_TRUE(l.accept(ctx));
}

// Every wait ends on its own limit, on the Context's deadline or on cancellation,
// whichever comes first, with an error that tells which.
TEST(Listener, WaitsEndOnTimeDeadlineAndCancellation) {
  auto l = listenLoopback();
  auto p = connectedPair(l);
  std::uint8_t buf[8];

  auto start = Clock::now();
  auto n = p.sock.read(Context(), buf, 100ms);
  ASSERT_FALSE(n);
  EXPECT_TRUE(isError(n.error(), ErrTimeout)) << n.error().message();
  EXPECT_LT(Clock::now() - start, kPrompt);

  {
    auto [ctx, cancel] = withTimeout(Context(), 100ms);
    n = p.sock.read(ctx, buf, 30s);
    ASSERT_FALSE(n);
    EXPECT_TRUE(isError(n.error(), ErrDeadlineExceeded)) << n.error().message();
    EXPECT_TRUE(isTimeout(n.error()));
  }
  {
    auto [ctx, cancel] = withCancel(Context());
    Later later(50ms, [cancel = cancel] { cancel(); });
    start = Clock::now();
    n = p.sock.read(ctx, buf, kNoTimeout);
    ASSERT_FALSE(n);
    EXPECT_TRUE(isError(n.error(), ErrCanceled)) << n.error().message();
    EXPECT_LT(Clock::now() - start, kPrompt);
  }
  {
    // Waiting for a connection ends the same way.
    auto [ctx, cancel] = withCancel(Context());
    Later later(50ms, [cancel = cancel] { cancel(); });
    start = Clock::now();
    auto a = l.accept(ctx);
    ASSERT_FALSE(a);
    EXPECT_TRUE(isError(a.error(), ErrCanceled)) << a.error().message();
    EXPECT_LT(Clock::now() - start, kPrompt);
  }
}

TEST(Listener, WritesEverythingAndTimesOutWhenThePeerStopsReading) {
  auto l = listenLoopback();
  auto p = connectedPair(l);
  // A megabyte goes through while the peer reads.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    while (received.size() < big.size()) {
      auto n = p.peer.read(Context(), buf, 5s);
      if (!n || *n == 0) break;
      received.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  });
  auto w = p.sock.writeAll(Context(), big, 10s);
  reader.join();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(received == big);

  // Nobody reads any more: the buffers fill and the write's own limit ends it.
  std::string huge(64 << 20, 'y');
  auto start = Clock::now();
  w = p.sock.writeAll(Context(), huge, 200ms);
  ASSERT_FALSE(w);
  EXPECT_TRUE(isError(w.error(), ErrTimeout)) << w.error().message();
  EXPECT_LT(Clock::now() - start, kPrompt);
}

// Many clients at once, each dialing, writing a line and reading the answer, against
// one accepting thread that serves each connection on a thread of its own.
TEST(Listener, ServesParallelClients) {
  auto l = listenLoopback();
  auto [ctx, stop] = withCancel(Context());
  std::vector<std::thread> served;
  std::thread acceptor([&, ctx = ctx] {
    for (;;) {
      auto s = l.accept(ctx);
      if (!s) return;
      served.emplace_back([s = std::move(*s)]() mutable {
        for (;;) {
          auto line = s.readLine(Context(), 5s);
          if (!line) return;
          if (!s.writeAll(Context(), "echo " + *line + "\n", 5s)) return;
        }
      });
    }
  });
  constexpr int kClients = 8, kRounds = 10;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        auto s = dialTcp(Context(), "127.0.0.1", l.address().port, 5s);
        if (!s) return;
        std::string text = fmt::format("{}-{}", c, r);
        if (!s->writeAll(Context(), text + "\n", 5s)) return;
        auto back = s->readLine(Context(), 5s);
        if (back && *back == "echo " + text) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  stop();
  acceptor.join();
  for (auto& t : served) t.join();
  EXPECT_EQ(answered.load(), kClients * kRounds);
}

}  // namespace
}  // namespace varlo::net
