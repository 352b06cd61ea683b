// The site agent: one PC of each customer site is enrolled as the site's relay with
// the site key that the portal shows. It then polls the site's devices (projectors,
// screens, anything on a TCP port) on the portal's schedule, posts their states with
// the PC's network position, and relays Wake-on-LAN jobs (wake.h).
//
// The key lives in agent.json in the service folder, readable only by the system
// account and administrators (platform/file_protection.h); it is read afresh at every
// pass, so an enrollment or a removed file takes effect without a restart. In relay
// mode (the "relay" command) the key comes from the environment instead. The key is
// a secret: it is sent as a bearer token and never logged.
//
// Thread-safety: an Agent is immutable after construction. Run and wakeLoop (which
// Run starts) share it, each reading the key file on its own; its HTTP client may be
// used by several tasks at once. The Agent must outlive Run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "devices/devices.h"
#include "service/network.h"
#include "service/portal_call.h"
#include "service/wake.h"

namespace varlo::http {
class Client;
}

namespace varlo::service {

inline constexpr const char* kAgentFile = "agent.json";

// Durations and limits of the site agent.
inline constexpr Duration kAgentRequestTimeout = std::chrono::seconds(15);
inline constexpr Duration kEnrollTimeout = std::chrono::seconds(30);
inline constexpr Duration kAgentIdleWait = std::chrono::seconds(60);  // not enrolled, failure
inline constexpr Duration kCycleMinWait = std::chrono::seconds(10);
inline constexpr Duration kCycleMaxWait = std::chrono::minutes(10);
inline constexpr int kMaxParallelPolls = 8;
inline constexpr std::size_t kAgentAnswerMax = 1 << 20;  // answers decoded

// Messages of the enrollment and of relay mode.
inline constexpr const char* kMsgBadKey =
    "clé invalide : copie la commande complète affichée par le portail";
inline constexpr const char* kMsgEnrollTest = "%w (le VPN Varlo est-il connecté ?)";
inline constexpr const char* kMsgEnrollCreate =
    "enregistrement impossible (PowerShell lancé en administrateur ?) : %w";
inline constexpr const char* kMsgEnrollProtect = "protection du fichier impossible : %w";

// The content of agent.json.
struct AgentConfig {
  std::string Key;
};
void describe(AgentConfig& c, json::Fields& f);

// The portal's device list.
struct DeviceList {
  std::int64_t Interval = 0;  // seconds wished between two cycles
  std::vector<devices::Target> Devices;
};
void describe(DeviceList& l, json::Fields& f);

// The body of the report: members sorted by key, "statuses" never null, "network"
// only when the gateway's hardware address is known.
struct Report {
  std::string Hostname;
  std::optional<NetInfo> Network;
  std::vector<devices::Status> Statuses;
  std::string Version;
};
void describe(Report& r, json::Fields& f);

// What the agent stands on; the defaults are the service's. Tests shorten the
// durations and replace the outside world.
struct AgentOptions {
  // A key imposed from outside (relay mode); empty in the service.
  std::string fixedKey;
  Duration requestTimeout = kAgentRequestTimeout;
  Duration wakeRequestTimeout = kWakeRequestTimeout;
  Duration idleWait = kAgentIdleWait;
  Duration minWait = kCycleMinWait;
  Duration maxWait = kCycleMaxWait;
  Duration wakePause = kWakeFailurePause;
  int maxPolls = kMaxParallelPolls;
  // How devices are reached (dial, poll limit).
  devices::PollOptions poll;
  // The network position for the report; empty: currentNetwork.
  std::function<NetInfo()> network;
  // The computer's name; empty: the system's host name.
  std::function<std::string()> hostname;
  // Sends one wake job's magic packet; empty: sendMagic.
  std::function<Result<int>(const std::string& mac, const std::string& lanIp)> wake;
};

// The outcome of one cycle.
struct CycleResult {
  Duration wait{};             // before the next cycle
  int devices = 0;             // devices in the list
  std::optional<Error> error;  // none when the report was accepted
};

// cycleWait turns the portal's interval (seconds) into the wait before the next
// cycle: at least `min`, at most `max`; a missing, zero or negative one gives `min`.
Duration cycleWait(std::int64_t interval, Duration min = kCycleMinWait,
                   Duration max = kCycleMaxWait);

// Decodes a JSON answer into a record; see Agent::callWith.
using AnswerReader = std::function<Result<void>(std::string_view answer)>;

class Agent {
 public:
  Agent(std::string dir, std::string portal, std::string version, AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& portal() const { return portal_; }
  const std::string& version() const { return version_; }

  // key returns the key to use now: the fixed key when there is one, else the key of
  // agent.json, else "" (not enrolled; an unreadable or undecodable file included).
  std::string key() const;

  // callWith makes one JSON request to the portal with `client`: `body` (JSON text)
  // when given, the bearer `key`, the service's User-Agent. On a 2xx answer `out`,
  // when given, receives the first 1 MiB of the body (an empty or cut body fails to
  // decode). Fails with the transport error unchanged, or with "portail : <text>",
  // the answer's "error" member (any letter case) or else its status text.
  Result<void> callWith(const Context& ctx, const http::Client& client, const std::string& key,
                        std::string_view method, std::string_view path,
                        const std::optional<std::string>& body, const AnswerReader& out) const;
  // call is callWith with the agent's own client (15-second limit).
  Result<void> call(const Context& ctx, const std::string& key, std::string_view method,
                    std::string_view path, const std::optional<std::string>& body,
                    const AnswerReader& out) const;

  // Cycle fetches the device list, polls every device (at most maxPolls at once,
  // results in list order), and posts the report, under ctx.
  CycleResult Cycle(const Context& ctx, const std::string& key) const;

  // Run starts wakeLoop, then runs a cycle at once and again after each cycle's wait
  // (idleWait when not enrolled), until ctx is cancelled; it returns once the wake
  // relay has returned too. Logs the first failure of an outage and the recovery.
  void Run(const Context& ctx) const;

  // wakeLoop long-polls the portal for wake jobs and sends their magic packets until
  // ctx is cancelled (wake.cpp).
  void wakeLoop(const Context& ctx) const;

 private:
  std::string dir_;
  std::string portal_;
  std::string version_;
  PortalCaller caller_;
  AgentOptions options_;
  std::unique_ptr<http::Client> http_;
};

// decodeInto reads a JSON answer into `out`: callWith(..., decodeInto(list)).
template <typename T>
AnswerReader decodeInto(T& out) {
  return [&out](std::string_view answer) { return json::decode(answer, out); };
}

// What enroll stands on; tests shorten the limit and replace the file protection.
struct EnrollOptions {
  Duration timeout = kEnrollTimeout;
  std::function<Result<void>(const std::string& path)> restrict;  // empty: restrictFile
  AgentOptions agent;
};

// enroll enrolls this PC as its site's relay with `key` (trimmed): it checks the
// site-key prefix, tests the key against the portal's device list, then writes
// agent.json (protected before anything is written into it; deleted if that fails).
// Returns the success line to print.
Result<std::string> enroll(const std::string& dir, const std::string& portal,
                           const std::string& version, const std::string& key,
                           const EnrollOptions& options = {});

// relayAgent builds the agent of relay mode: key from VARLO_AGENT_KEY (trimmed, or
// agent.json of `dir` when unset), portal from VARLO_PORTAL (trailing "/" removed;
// empty: the default portal). Fails when no key is found or it lacks the site-key
// prefix.
Result<std::unique_ptr<Agent>> relayAgent(const std::string& dir, AgentOptions options = {});

// runRelay runs the agent in the foreground with the log on standard output, until
// an interrupt or a termination request. Fails at once when relayAgent does.
Result<void> runRelay(const std::string& dir);

// A context cancelled on an interrupt (Ctrl+C) or a termination request while this
// object lives; the signal handling is released when it is destroyed. Create it
// before starting other threads (agent_linux.cpp).
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;
  const Context& context() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The computer's host name; "" when it cannot be read (agent_linux.cpp).
std::string hostName();

}  // namespace varlo::service
