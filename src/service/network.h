// Network and power reports: every managed PC, relay or not, tells the portal where
// it sits on its LAN (router, router's hardware address, own address, interface) and
// whether it is awake, asleep or off. The run loop starts the network reporter
// (netLoop) and the awake report; the service control handler sends "sleep" and
// "off" through PortalPower; the monitoring cycle of the site agent adds the network
// position to its report.
//
// These calls go to the portal's two "self" endpoints and carry no site key. The
// portal must be reached over HTTPS, except for a local test portal on
// http://127.0.0.1.
//
// Thread-safety: nothing here keeps shared mutable state; every function may run in
// several tasks at once (each call builds its own request and reads the system
// afresh).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ip.h"
#include "service/host.h"
#include "service/portal_call.h"

namespace varlo::json {
class Fields;
}

namespace varlo::service {

// Durations of the network reporter and of the awake report.
inline constexpr Duration kNetPass = std::chrono::seconds(30);
inline constexpr Duration kNetRepeat = std::chrono::minutes(10);
inline constexpr Duration kNetReportTimeout = std::chrono::seconds(15);
inline constexpr int kAwakeAttempts = 20;
inline constexpr Duration kAwakeAttemptTimeout = std::chrono::seconds(10);
inline constexpr Duration kAwakePause = std::chrono::seconds(15);

// Messages of the reports.
inline constexpr const char* kMsgNotInPortal = "PC absent du portail";

// Power states.
inline constexpr const char* kPowerAwake = "awake";
inline constexpr const char* kPowerSleep = "sleep";
inline constexpr const char* kPowerOff = "off";

// The PC's network position. All four members are always written; all empty means
// that no interface qualified.
struct NetInfo {
  std::string GatewayMAC;  // "AA:BB:CC:DD:EE:FF", empty when unknown
  std::string GatewayIP;   // dotted IPv4
  std::string Address;     // "192.168.1.23/24"
  std::string Iface;       // the interface's name as the system shows it
  bool operator==(const NetInfo&) const = default;
};
void describe(NetInfo& n, json::Fields& f);

// isVPNAddr is true when `ip` is absent (invalid) or lies in the VPN range
// 100.64.0.0/10 (an IPv4-mapped address judged by its IPv4 part).
bool isVPNAddr(const net::IpAddr& ip);

// formatMAC writes 6 bytes as uppercase hexadecimal pairs joined by ":"; any other
// length, or six zero bytes, gives "".
std::string formatMAC(std::span<const std::uint8_t> hw);

// One network adapter as the system lists it, with the gateways of its routes.
struct Adapter {
  std::string name;
  bool up = false;
  bool loopback = false;
  int metric = 0;  // lower is preferred
  std::vector<net::IpAddr> gateways;
  std::vector<net::IpPrefix> unicast;  // addresses with their on-link prefix length
};

// The adapter chosen for the network position.
struct ChosenAdapter {
  NetInfo info;         // without GatewayMAC
  net::IpAddr gateway;  // IPv4
  net::IpAddr local;    // this PC's IPv4 address on it
};

// pickAdapter chooses, among adapters that are up and not loopback, with an IPv4
// gateway that is neither 0.0.0.0 nor in the VPN range and an IPv4 address that is
// neither in the VPN range nor link-local, the one with the lowest metric (the
// first listed on equal metrics). Without one: nullopt.
std::optional<ChosenAdapter> pickAdapter(const std::vector<Adapter>& adapters);

// systemAdapters lists the PC's adapters with their default gateways, in the
// system's order; on Linux one entry per default route (the route's metric), in
// routing-table order. Empty when the system cannot be asked.
std::vector<Adapter> systemAdapters();

// gatewayMac asks the system for the hardware address of `gateway` from `local`
// (on Linux the neighbour table, making the kernel resolve it first when unknown).
// Empty when it cannot be learned.
std::vector<std::uint8_t> gatewayMac(const net::IpAddr& gateway, const net::IpAddr& local);

// currentNetwork reads the PC's network position: pickAdapter over systemAdapters,
// then the gateway's hardware address. Never fails; unknown parts are empty.
NetInfo currentNetwork();

// checkPortal fails with kMsgPortalNotHTTPS unless net::portalAddressAllowed(portal): HTTPS,
// or a local test portal on "http://127.0.0.1" (with or without a port or path).
Result<void> checkPortal(const std::string& portal);

// reportNetwork posts `n` to the portal's network endpoint under ctx and returns the
// name of the site the portal matched ("" when the answer names none). Fails with
// kMsgPortalNotHTTPS (nothing sent), a transport error, kMsgNotInPortal on 404, or the
// status text on another non-2xx answer.
Result<std::string> reportNetwork(const Context& ctx, const std::string& portal,
                                  const std::string& version, const NetInfo& n);

// reportPower posts {"state": state} to the portal's power endpoint under ctx.
// Fails with kMsgPortalNotHTTPS (nothing sent), a transport error, or the status text.
Result<void> reportPower(const Context& ctx, const std::string& portal, const std::string& version,
                         const std::string& state);

// reportPowerSoon sends one power state within `limit`, on a deadline of its own
// (independent of the service's stop signal, so it can finish while the service
// stops), and logs "power <state> reported" or "power <state>: <error>".
void reportPowerSoon(const std::string& portal, const std::string& version,
                     const std::string& state, Duration limit);

// How often the awake report tries; tests shorten it.
struct AwakeOptions {
  int attempts = kAwakeAttempts;
  Duration attemptTimeout = kAwakeAttemptTimeout;
  Duration pause = kAwakePause;
};

// reportAwake reports "awake" until it succeeds: up to `attempts` tries, each under
// its own deadline derived from ctx, `pause` apart. Stops when ctx is cancelled.
// Failures are not logged.
void reportAwake(const Context& ctx, const std::string& portal, const std::string& version,
                 const AwakeOptions& options = {});

// The network reporter's pace and its view of the system; tests shorten and fake them.
struct NetLoopOptions {
  Duration pass = kNetPass;
  Duration repeat = kNetRepeat;
  Duration reportTimeout = kNetReportTimeout;
  std::function<NetInfo()> network;  // empty: currentNetwork
  std::function<TimePoint()> now;    // empty: the monotonic clock
};

// netLoop reports the network position every pass when it changed, every `repeat`
// when it did not, and every pass after a failure, until ctx is cancelled. Logs
// "network: router ..." when a changed position (or the first after an outage) is
// reported, "network report: <error>" at the start of an outage.
void netLoop(const Context& ctx, const std::string& portal, const std::string& version,
             const NetLoopOptions& options = {});

// The power reports of the service control handler: "off" and "sleep" through
// reportPower under the handler's bounded context, logged as reportPowerSoon does;
// "awake" through reportAwake. Must outlive the handler's tasks (keep it for the
// life of the process).
class PortalPower : public PowerReports {
 public:
  explicit PortalPower(std::string version, AwakeOptions awake = {})
      : version_(std::move(version)), awake_(awake) {}
  void reportPower(const Context& ctx, const std::string& portal,
                   const std::string& state) override;
  void reportAwake(const Context& stop, const std::string& portal) override;

 private:
  std::string version_;
  AwakeOptions awake_;
};

}  // namespace varlo::service
