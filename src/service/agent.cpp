/*
 * Fetches the device list from the portal, polls the devices in parallel and posts one report,
 * again and again until the context is cancelled. Run asks key() before each pass and hands the
 * result to Cycle, whose two requests go through call and callWith; the CycleResult then tells Run
 * how long to sleep and whether to log. Enrollment takes the same request path with the key it was
 * given, and writes the key file only after the portal has accepted that key. Relay mode builds
 * the same Agent from environment variables.
 */
#include "service/agent.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/buildinfo.h"
#include "base/log.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/file_protection.h"
#include "platform/file_replace.h"
#include "platform/paths.h"

namespace varlo::service {

void describe(AgentConfig& c, json::Fields& f) {
  // This one description serves both the decoding in key() and the encoding in enroll; with
  // another member name, key files already written would read as not enrolled.
  f("key", c.Key);
}

void describe(DeviceList& l, json::Fields& f) {
  f("interval", l.Interval);
  f("devices", l.Devices);
}

void describe(Report& r, json::Fields& f) {
  // Sorted by key, as the portal has always received them.
  f("hostname", r.Hostname);
  f("network", r.Network, json::omitEmpty);
  f("statuses", r.Statuses, json::neverNull);
  f("version", r.Version);
}

namespace {

http::ClientOptions agentClientOptions(const std::string& version, Duration timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.userAgent = "VarloService/" + version;
  return o;
}

}  // namespace

Duration cycleWait(std::int64_t interval, Duration min, Duration max) {
  if (interval <= 0) return min;
  // Compared in seconds first, so a huge interval cannot overflow the duration.
  const auto maxSeconds = std::chrono::duration_cast<std::chrono::seconds>(max).count() + 1;
  // With the default maximum of ten minutes, maxSeconds is 601: an interval of 3600 becomes 601 s
  // and the clamp gives 600 s, while 5 is raised to the 10 s minimum. The added second makes up
  // for the fraction that duration_cast drops, so a maximum of 1.5 s can still be reached.
  Duration wait = std::chrono::seconds(std::min<std::int64_t>(interval, maxSeconds));
  return std::clamp(wait, min, max);
}

// Members are initialised in the order the class declares them: caller_ reads portal_ and
// version_, http_ reads version_ and options_. Moving a declaration in the header could make one
// of them read a member not yet built.
Agent::Agent(std::string dir, std::string portal, std::string version, AgentOptions options)
    : dir_(std::move(dir)),
      portal_(std::move(portal)),
      version_(std::move(version)),
      caller_(portal_, version_),
      options_(std::move(options)),
      http_(std::make_unique<http::Client>(agentClientOptions(version_, options_.requestTimeout))) {
}

// Defined here because the header only forward-declares http::Client, and unique_ptr needs the
// complete type to delete it.
Agent::~Agent() = default;

std::string Agent::key() const {
  if (!options_.fixedKey.empty()) return options_.fixedKey;
  auto read = platform::readWholeFile((std::filesystem::path(dir_) / kAgentFile).string());
  if (!read || read->empty()) return "";
  const std::string& text = *read;
  AgentConfig cfg;
  // A file that does not decode (half-written, edited by hand) means no key.
  if (!json::decode(text, cfg)) return "";
  return cfg.Key;
}

Result<void> Agent::callWith(const Context& ctx, const http::Client& client, const std::string& key,
                             std::string_view method, std::string_view path,
                             const std::optional<std::string>& body,
                             const AnswerReader& out) const {
  PortalRequest req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.bearer = key;
  req.json = body;
  auto resp = caller_.send(ctx, client, req);
  if (!resp) return fail(resp.error());
  if (isSuccess(resp->status())) {
    // Without a reader the body is left unread and the 2xx status alone means success; the report
    // is posted this way.
    if (!out) {
      resp->close();
      return {};
    }
    auto text = readCapped(*resp, ctx, kAgentAnswerMax);
    resp->close();
    if (!text) return fail(text.error());
    return out(*text);
  }
  // The error text comes from the body, so it has to be read before the response is closed.
  std::string message = portalErrorText(*resp, ctx);
  if (message.empty()) message = resp->statusText();
  resp->close();
  return fail(errorf("portail : {}", message));
}

Result<void> Agent::call(const Context& ctx, const std::string& key, std::string_view method,
                         std::string_view path, const std::optional<std::string>& body,
                         const AnswerReader& out) const {
  return callWith(ctx, *http_, key, method, path, body, out);
}

CycleResult Agent::Cycle(const Context& ctx, const std::string& key) const {
  DeviceList list;
  // The reader holds a reference to list, which is enough because it runs inside this call and is
  // not kept.
  if (auto r = call(ctx, key, "GET", "/api/v1/agent/devices", std::nullopt, decodeInto(list)); !r) {
    return {options_.idleWait, 0, r.error()};
  }
  const std::size_t n = list.Devices.size();

  // One slot per device; at most maxPolls workers take the devices in list order, so
  // at most that many polls run at once and each worker writes only its own slots.
  std::vector<devices::Status> slots(n);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // Each increment hands out an index once; the values from n upwards only tell the workers to
    // end.
    for (std::size_t i = next++; i < n; i = next++) {
      slots[i] = devices::Poll(ctx, list.Devices[i], options_.poll);
    }
  };
  {
    // Leaving this block destroys the jthreads and so joins them. Without that, slots could be
    // moved into the report while a worker still writes to it.
    std::vector<std::jthread> workers;
    // The lower bound of 1 keeps a zero or negative maxPolls from leaving the devices unpolled.
    // With the default 8, three devices start three workers, and an empty list starts none.
    std::size_t count =
        std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, options_.maxPolls)));
    for (std::size_t w = 0; w < count; ++w) workers.emplace_back(worker);
  }

  Report report;
  report.Hostname = options_.hostname ? options_.hostname() : hostName();
  NetInfo net = options_.network ? options_.network() : currentNetwork();
  if (!net.GatewayMAC.empty()) report.Network = net;
  report.Statuses = std::move(slots);
  report.Version = version_;

  const int count = static_cast<int>(n);
  // When the report fails, the portal's interval is ignored in favour of idleWait, though the
  // count still gives the devices listed.
  if (auto r = call(ctx, key, "POST", "/api/v1/agent/report", json::encode(report), nullptr); !r) {
    return {options_.idleWait, count, r.error()};
  }
  return {cycleWait(list.Interval, options_.minWait, options_.maxWait), count, std::nullopt};
}

void Agent::Run(const Context& ctx) const {
  // Destroying wake joins it, and wakeLoop gets no stop token: it ends only through ctx. A way out
  // of the loop below that left ctx uncancelled would block here.
  std::jthread wake([this, ctx] { wakeLoop(ctx); });
  // Set by the first failure and cleared by the next success, so ten failed cycles in a row log
  // one line. Passes without a key leave it unchanged.
  bool outage = false;
  for (;;) {
    std::string k = key();
    Duration wait = options_.idleWait;
    if (!k.empty()) {
      CycleResult r = Cycle(ctx, k);
      // A cycle cut short by the stop is not an outage of the portal.
      if (ctx.done()) break;
      wait = r.wait;
      if (r.error && !outage) {
        log::printf("agent: {}", *r.error);
        outage = true;
      } else if (!r.error && outage) {
        log::printf("agent: back to normal, {} device(s)", r.devices);
        outage = false;
      }
    }
    if (!sleepCtx(ctx, wait)) break;
  }
}

Result<std::string> enroll(const std::string& dir, const std::string& portal,
                           const std::string& version, const std::string& rawKey,
                           const EnrollOptions& options) {
  const std::string key(trimSpace(rawKey));
  const std::string_view prefix = build::kSiteKeyPrefix;
  // Checked before any request, so a key cut short in copying fails without reaching the portal.
  if (key.size() < 6 || !key.starts_with(prefix)) return fail(Error(kMsgBadKey));

  Agent agent(dir, portal, version, options.agent);
  auto [ctx, cancel] = withTimeout(Context(), options.timeout);
  DeviceList list;
  // The key is passed as an argument, so it is tested before it is stored; agent.key() is not
  // consulted.
  auto tested =
      agent.call(ctx, key, "GET", "/api/v1/agent/devices", std::nullopt, decodeInto(list));
  cancel();
  if (!tested) return fail(wrap(kMsgEnrollTest, tested.error()));

  const std::string path = (std::filesystem::path(dir) / kAgentFile).string();
  // The key is a secret: the file is protected before anything is written into it.
  auto protect = options.restrict ? options.restrict : platform::restrictFile;
  // replaceFile gives back a single error whichever step failed; this flag, set in prepare,
  // chooses between the two messages.
  bool protectFailed = false;
  platform::ReplaceOptions ro;
  ro.mode = 0600;
  ro.prepare = [&](const std::string& temporary) -> Result<void> {
    auto r = protect(temporary);
    protectFailed = !r;
    return r;
  };
  if (auto r = platform::replaceFile(path, json::encode(AgentConfig{key}, true), ro); !r) {
    if (protectFailed) return fail(wrap(kMsgEnrollProtect, r.error()));
    return fail(wrap(kMsgEnrollCreate, r.error()));
  }
  return fmt::format(
      "PC associé au site. {} appareil(s) à surveiller ; premier relevé dans moins d'une "
      "minute.\n",
      list.Devices.size());
}

Result<std::unique_ptr<Agent>> relayAgent(const std::string& dir, AgentOptions options) {
  std::string key(trimSpace(platform::getEnv("VARLO_AGENT_KEY").value_or("")));
  std::string portal = platform::getEnv("VARLO_PORTAL").value_or("");
  while (!portal.empty() && portal.back() == '/') portal.pop_back();
  // A VARLO_PORTAL made only of slashes is emptied by the loop above and gets the default as well.
  if (portal.empty()) portal = build::kDefaultPortal;

  options.fixedKey = key;
  auto agent = std::make_unique<Agent>(dir, portal, build::kVersion, std::move(options));
  const std::string prefix = build::kSiteKeyPrefix;
  // Asking the agent, not the variable, makes the two checks below cover a key from agent.json
  // too.
  std::string k = agent->key();
  if (k.empty()) {
    return fail(errorf(
        "clé du site manquante : VARLO_AGENT_KEY={}… (portail, page du site, « PC du site »)",
        prefix));
  }
  if (!k.starts_with(prefix)) return fail(errorf("VARLO_AGENT_KEY doit commencer par {}", prefix));
  return agent;
}

Result<void> runRelay(const std::string& dir) {
  // The signals are taken before any task starts, so every task inherits that.
  SignalStop stop;
  auto agent = relayAgent(dir);
  if (!agent) return fail(agent.error());
  log::toStdout();
  log::printf("Varlo relay {} for {}", (*agent)->version(), (*agent)->portal());
  (*agent)->Run(stop.context());
  return {};
}

}  // namespace varlo::service
