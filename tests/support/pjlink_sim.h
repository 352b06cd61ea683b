// PJLinkSim: a PJLink device simulator for tests and benchmarks — a real TCP server
// that greets, checks the password digest, and answers queries the way a projector
// does, with knobs for the misbehaviours the relay must survive (error codes, slow
// answers, unrelated lines, a connection closed or stalled in the middle of a poll).
//
//   auto sim = PJLinkSim::start({.password = "secret", .deviceClass = '2'});
//   ... poll 192.168.1.20 with a dial that reaches (*sim)->port() on 127.0.0.1 ...
//   EXPECT_EQ((*sim)->commands().front(), "CLSS");
//
// The listening socket is made in the network namespace of the thread that calls
// start(), so a simulator started inside a test namespace (TestNetwork::runIn) serves
// that namespace's address. Each connection is served on a thread of its own; the
// destructor stops and joins them all.
//
// Thread-safety: the accessors may be called from any thread while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace varlo::testsupport {

struct PJLinkSimConfig {
  std::string address = "127.0.0.1";      // listening address (IPv4 or IPv6 literal)
  std::uint16_t port = 0;                 // 0: a port chosen by the system
  std::string password{};                 // empty: greeting "PJLINK 0", no authentication
  std::string challenge = "498e4a67";     // the random part of "PJLINK 1 <challenge>"
  std::optional<std::string> greeting{};  // sent instead of the usual greeting
  bool silent = false;                    // send no greeting at all
  char deviceClass = '1';                 // answer of CLSS; '1' answers class 2 queries ERR1
  // Answers per command, replacing the defaults (defaultAnswers()). A command without
  // an answer gets "ERR1".
  std::map<std::string, std::string> answers{};
  Duration delay{};                          // before every answer
  std::map<std::string, Duration> delays{};  // before the answer to one command
  std::vector<std::string> unrelated{};      // lines sent before every reply
  std::string closeAt{};                     // close the connection when this command arrives
  std::string stallAt{};                     // stop answering from this command on
  std::string lineEnd = "\r";                // "\r\n" for devices that add a line feed
};

class PJLinkSim {
 public:
  // start listens and serves in the background; fails when the address cannot be
  // bound.
  static Result<std::unique_ptr<PJLinkSim>> start(PJLinkSimConfig config);
  ~PJLinkSim();
  PJLinkSim(const PJLinkSim&) = delete;
  PJLinkSim& operator=(const PJLinkSim&) = delete;

  std::uint16_t port() const;
  const std::string& address() const;

  // Every request line received, as sent (digest included, carriage return removed),
  // over all connections in arrival order.
  std::vector<std::string> requests() const;
  // The command of every well-formed request ("CLSS", "POWR", ...), in order.
  std::vector<std::string> commands() const;
  // The number of connections accepted so far.
  int connections() const;

  // The answers of a healthy device: power on, input 31, unmuted, no fault, one lamp
  // of 1234 hours, identity, and for class 2 the firmware, serial, filter hours,
  // input name and resolution.
  static std::map<std::string, std::string> defaultAnswers(char deviceClass);

 private:
  struct State;
  explicit PJLinkSim(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace varlo::testsupport
