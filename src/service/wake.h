// Wake-on-LAN relay: the enrolled relay PC waits on the portal for wake jobs (a long
// poll, Agent::wakeLoop in agent.h) and, for each job, broadcasts the magic packet
// for the machine's hardware address on the PC's local networks, preferring the
// network that holds the machine's last known LAN address. Results are only logged.
//
// This header holds the packet, the choice of networks and the sending; the loop is
// a method of the Agent. Thread-safety: the functions keep no state and may run in
// several tasks at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ip.h"
#include "platform/netinfo.h"

namespace varlo::json {
class Fields;
}

namespace varlo::service {

// The relay's own client limit for the long poll, and its pause after a failure.
inline constexpr Duration kWakeRequestTimeout = std::chrono::seconds(45);
inline constexpr Duration kWakeFailurePause = std::chrono::seconds(15);
// Each network gets the packet this many times on each port, ports in this order:
// the discard port (the usual Wake-on-LAN port), then echo.
inline constexpr int kMagicSends = 3;
inline constexpr std::array<std::uint16_t, 2> kMagicPorts = {9, 7};
inline constexpr std::size_t kMagicPacketSize = 102;

inline constexpr const char* kMsgNoLocalNetwork = "aucun réseau local sur ce PC";

// One machine to wake, as the portal sends it.
struct WakeJob {
  std::int64_t Seq = 0;  // the job's number (not used by the relay)
  std::string MAC;
  std::string LanIP;  // last known LAN address, may be empty
  std::string Name;   // for the log
};
void describe(WakeJob& j, json::Fields& f);

// The portal's answer to the long poll.
struct WakeResponse {
  std::int64_t Seq = 0;  // the position the next request passes back as "after"
  std::vector<WakeJob> Jobs;
};
void describe(WakeResponse& r, json::Fields& f);

// magicPacket parses `mac` (six pairs of hex digits separated by ":" or "-", or
// three groups of four separated by ".", any letter case) and returns six 0xFF bytes
// followed by sixteen copies of the address. Any other text, or an address of
// another length than six bytes, fails with "adresse MAC invalide : <quoted mac>".
Result<std::vector<std::uint8_t>> magicPacket(std::string_view mac);

// One local network to broadcast on.
struct BcastTarget {
  net::IpAddr local;      // this PC's IPv4 address on it; the packet leaves from it
  net::IpAddr bcast;      // the network's directed broadcast address
  bool contains = false;  // the network holds the job's LAN address
  bool operator==(const BcastTarget&) const = default;
};

// broadcastTargets lists the networks of `ifs` that can carry a broadcast: interfaces
// up, broadcast-capable, neither loopback nor point-to-point; IPv4 addresses (or
// IPv4-mapped ones) outside the VPN range and 169.254/16, with a prefix shorter than
// 31; in the order of interfaces and addresses. `lanIP` (may be invalid: none)
// marks the networks that hold it.
std::vector<BcastTarget> broadcastTargets(const std::vector<platform::Interface>& ifs,
                                          const net::IpAddr& lanIP);

// The same over the system's interface list (empty when it cannot be read).
std::vector<BcastTarget> broadcastTargets(const net::IpAddr& lanIP);

// A datagram socket over IPv4 aimed at one broadcast address.
class BroadcastSocket {
 public:
  virtual ~BroadcastSocket() = default;
  // Sends one datagram.
  virtual Result<void> send(std::span<const std::uint8_t> packet) = 0;
};

// openBroadcast opens a UDP socket bound to `local` (a port chosen by the system),
// aimed at `bcast`:`port`, with sending to a broadcast address allowed.
Result<std::unique_ptr<BroadcastSocket>> openBroadcast(const net::IpAddr& local,
                                                       const net::IpAddr& bcast,
                                                       std::uint16_t port);

// What sendMagic stands on; the defaults are the system's. Tests pass their own.
struct MagicOptions {
  std::function<std::vector<platform::Interface>()> interfaces;  // empty: the system's
  std::function<Result<std::unique_ptr<BroadcastSocket>>(const net::IpAddr&, const net::IpAddr&,
                                                         std::uint16_t)>
      open;  // empty: openBroadcast
};

// sendMagic sends the magic packet for `mac` on the networks that hold `lanIP` (an
// IPv4 or IPv4-mapped address; anything else counts as absent), or on every local
// network when none does: for each, three datagrams to port 9 then three to port 7.
// Returns the number of networks reached (at least one datagram sent). Fails with
// the packet's error, kMsgNoLocalNetwork, or "envoi impossible : <last error>".
Result<int> sendMagic(std::string_view mac, std::string_view lanIP,
                      const MagicOptions& options = {});

}  // namespace varlo::service
