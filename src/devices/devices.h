// Device targets and drivers: how the site relay looks at one piece of equipment on
// its LAN (a projector, a screen, anything listening on a TCP port).
//
// The portal describes each device as a Target; Poll checks it with CheckTarget
// (only literal addresses of private or link-local networks are accepted, so the
// portal cannot make the relay connect beyond the site's own LAN), runs the named
// driver under a 10-second limit and returns a Status, which never fails as a call.
// Drivers live in a registry filled once, before the first poll: "tcp" (presence on a
// port, below) and "pjlink" (devices/pjlink.h).
//
// The TCP connection of a poll is opened through a Dialer. The real one dials the
// target's address; tests and benchmarks pass their own, so that a target with a
// private address reaches a simulator on loopback while the target check still sees
// the private address.
//
// Thread-safety: Poll keeps no state between calls and may run for many targets at
// once. The registry is written only at program start (registerDriver) and read
// afterwards without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/socket.h"

namespace varlo::devices {

// The limit of one whole poll, connection included.
inline constexpr Duration kPollTimeout = std::chrono::seconds(10);

// One device to poll, as the portal sends it.
struct Target {
  std::int64_t id = 0;
  std::string driver{};   // name of a registered driver ("tcp", "pjlink")
  std::string host{};     // a literal IPv4 or IPv6 address (zone allowed), never a name
  std::int64_t port = 0;  // 0: the driver's default port
  std::string secret{};   // the device's password, for drivers that use one

  // Addr returns the dial address: "host:port", or "[host]:port" when the host holds
  // a ":" (IPv6). A port of 0 is replaced by the driver's default port (0 when the
  // driver is not registered).
  std::string Addr() const;
};
void describe(Target& t, json::Fields& f);

// The outcome of one poll, sent to the portal inside the report. Members are written
// in this order; every one but id, at and online is left out when empty.
struct Status {
  std::int64_t id = 0;
  std::int64_t at = 0;  // end of the poll, whole seconds since 1970-01-01 UTC
  bool online = false;
  std::string error{};  // French text of what went wrong
  std::string power{};  // "on", "off", "cooling", "warming"
  std::string input{};
  std::string mute{};  // "image", "son", "image et son"
  std::string name{};
  std::string maker{};
  std::string model{};
  std::string firmware{};
  std::string serial{};
  std::vector<std::int64_t> lampHours{};
  std::int64_t filterHours = 0;
  std::map<std::string, std::string> alerts{};  // part of the device -> "warning" / "error"
  std::map<std::string, std::string> extra{};   // French label -> text
  std::int64_t rtt = 0;                         // response time in milliseconds

  // setAlert and setExtra set one entry (a later call for the same key replaces it).
  void setAlert(const std::string& part, const std::string& level) { alerts[part] = level; }
  void setExtra(const std::string& k, const std::string& v) { extra[k] = v; }
};
void describe(Status& s, json::Fields& f);

// Dialer opens a TCP connection to `host` (the target's literal address) on `port`
// under ctx, which carries the poll's deadline; it must honour ctx.
using Dialer = std::function<Result<net::Socket>(const Context& ctx, const std::string& host,
                                                 std::uint16_t port)>;

// dialDirect is the real Dialer: net::dialTcp with no limit but ctx's.
Result<net::Socket> dialDirect(const Context& ctx, const std::string& host, std::uint16_t port);

// A driver's poll: ctx already carries Poll's deadline; `dial` is never empty. It
// returns Online, Error, RTT and any details; Poll overwrites ID and At.
using PollFunc = std::function<Status(const Context& ctx, const Target& t, const Dialer& dial)>;

// One registered driver.
struct Driver {
  std::string name{};      // registry key and the value of a target's "driver"
  std::string label{};     // short French title
  std::string help{};      // French explanation of what is checked and how to prepare the device
  std::uint16_t port = 0;  // default port when a target's port is 0
  bool secret = false;     // the target's secret is the device's password
  PollFunc poll{};
};

// Get returns the registered driver named `name`, or nullptr.
const Driver* Get(std::string_view name);

// Drivers returns every registered driver, in registration order.
std::vector<const Driver*> Drivers();

// registerDriver stores `d` under its name (replacing one of the same name). Only at
// program start, before any poll: the registry has no lock.
void registerDriver(Driver d);

// CheckTarget tells whether `t` may be polled, checking in this order: the driver is
// registered, the host is a literal IP address, the address is private or
// link-local unicast (an IPv4-mapped address judged by its IPv4 part), the port lies
// in 0..65535. The error is the French text of the first failed check.
[[nodiscard]] Result<void> CheckTarget(const Target& t);

// How Poll reaches the device; the defaults are the real ones.
struct PollOptions {
  Dialer dial{};                    // empty: dialDirect
  Duration timeout = kPollTimeout;  // limit of the whole poll
};

// Poll checks `t`, runs its driver under ctx and the poll's limit, and returns the
// status with the target's id and the time of the end of the poll. A target that
// fails the check is never dialled. When the driver reports the device online
// without a response time, the poll's own duration in whole milliseconds is used.
Status Poll(const Context& ctx, const Target& t, const PollOptions& opts = {});

// The "tcp" driver's poll: online when a connection to the target opens.
Status pollTCP(const Context& ctx, const Target& t, const Dialer& dial);

// The port a target is dialled on: its own, else its driver's default.
std::uint16_t dialPort(const Target& t);

// Whole milliseconds elapsed since `start` on the monotonic clock.
std::int64_t millisSince(TimePoint start);

}  // namespace varlo::devices
