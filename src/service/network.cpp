/*
 * Finds the PC's position on its LAN and posts it, or a power state, to the portal. currentNetwork
 * picks an adapter and adds the router's hardware address; netLoop passes that to reportNetwork,
 * keeping the last accepted position in locals to decide when to send again. Both report functions
 * check the portal address before postSelf, which does not check it. Power states go through
 * reportPower, either once with a logged outcome or, for the awake state, in a retry loop.
 */
#include "service/network.h"

#include "base/json.h"
#include "base/log.h"
#include "net/http_client.h"

namespace varlo::service {

void describe(NetInfo& n, json::Fields& f) {
  f("gatewayMac", n.GatewayMAC);
  f("gatewayIp", n.GatewayIP);
  f("address", n.Address);
  f("iface", n.Iface);
}

namespace {

// The answer to a network report.
struct SiteAnswer {
  std::string Site;
};
void describe(SiteAnswer& a, json::Fields& f) {
  f("site", a.Site);
}

struct PowerBody {
  std::string State;
};
void describe(PowerBody& b, json::Fields& f) {
  f("state", b.State);
}

// The longest answer to a network report that is read.
constexpr std::size_t kSiteAnswerMax = 1 << 20;

// The self reports use the platform's default client: no overall limit of its own,
// the caller's context bounds each call. Built once; a Client is immutable.
const http::Client& selfClient() {
  static const http::Client client;
  return client;
}

Result<http::ClientResponse> postSelf(const Context& ctx, const std::string& portal,
                                      const std::string& version, const char* path,
                                      std::string body) {
  // PortalCaller::send does not test the address, so a caller must have passed checkPortal first.
  return PortalCaller(portal, version)
      .send(ctx, selfClient(), {.method = "POST", .path = path, .json = std::move(body)});
}

}  // namespace

bool isVPNAddr(const net::IpAddr& ip) {
  // An absent address counts as VPN, so one test rejects both unusable cases.
  if (!ip.isValid()) return true;
  return net::inVpnRange(ip.unmap());
}

std::string formatMAC(std::span<const std::uint8_t> hw) {
  if (hw.size() != 6) return "";
  // Six zero bytes mean no address was learned, so they give the same empty text as a wrong
  // length.
  bool allZero = true;
  for (auto b : hw) allZero = allZero && b == 0;
  if (allZero) return "";
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", hw[0], hw[1], hw[2], hw[3], hw[4],
                     hw[5]);
}

// Filters each adapter down to its first usable gateway and first usable address, then compares
// metrics. An adapter lacking either one is skipped before its metric counts, so a low metric
// alone cannot win.
std::optional<ChosenAdapter> pickAdapter(const std::vector<Adapter>& adapters) {
  std::optional<ChosenAdapter> best;
  int bestMetric = 0;
  for (const Adapter& a : adapters) {
    if (!a.up || a.loopback) continue;
    net::IpAddr gw;
    for (const auto& g : a.gateways) {
      net::IpAddr v4 = g.unmap();
      if (!v4.is4() || v4 == net::IpAddr::v4(0, 0, 0, 0) || isVPNAddr(v4)) continue;
      gw = v4;
      break;
    }
    // `gw` stays invalid when the loop above accepted no gateway.
    if (!gw.isValid()) continue;
    std::optional<net::IpPrefix> addr;
    for (const auto& p : a.unicast) {
      net::IpAddr v4 = p.addr().unmap();
      if (!v4.is4() || isVPNAddr(v4) || v4.isLinkLocalUnicast()) continue;
      // An IPv4-mapped address counts its prefix over 128 bits, 96 of them before the IPv4 part:
      // /120 becomes /24. A mapped prefix shorter than 96 turns negative and is skipped below.
      int bits = p.addr().is4() ? p.bits() : p.bits() - 96;
      if (bits < 0) continue;
      addr = net::IpPrefix(v4, bits);
      break;
    }
    if (!addr) continue;
    // Only a strictly lower metric replaces the kept adapter: the first listed wins ties.
    if (best && a.metric >= bestMetric) continue;
    // bestMetric has meaning only once `best` is set, so the two are updated together.
    bestMetric = a.metric;
    ChosenAdapter c;
    c.gateway = gw;
    c.local = addr->addr();
    c.info.GatewayIP = gw.toString();
    c.info.Address = fmt::format("{}/{}", addr->addr().toString(), addr->bits());
    c.info.Iface = a.name;
    best = std::move(c);
  }
  return best;
}

NetInfo currentNetwork() {
  auto chosen = pickAdapter(systemAdapters());
  if (!chosen) return NetInfo{};
  NetInfo n = chosen->info;
  auto hw = gatewayMac(chosen->gateway, chosen->local);
  // formatMAC accepts exactly six bytes, so a longer hardware address is cut to its first six; a
  // shorter one leaves GatewayMAC empty.
  if (hw.size() >= 6) n.GatewayMAC = formatMAC(std::span(hw).first(6));
  return n;
}

Result<void> checkPortal(const std::string& portal) {
  return PortalCaller(portal, "").checkAddress();
}

Result<std::string> reportNetwork(const Context& ctx, const std::string& portal,
                                  const std::string& version, const NetInfo& n) {
  if (auto ok = checkPortal(portal); !ok) return fail(ok.error());
  auto resp = postSelf(ctx, portal, version, "/api/v1/self/network", json::encode(n));
  if (!resp) return fail(resp.error());
  // 404 is tested before the general status check, which would otherwise replace this message with
  // the plain status text.
  if (resp->status() == 404) return fail(Error(kMsgNotInPortal));
  if (!isSuccess(resp->status())) return fail(Error(resp->statusText()));
  SiteAnswer answer;
  // An unreadable answer still counts as success, with no site name.
  if (auto body = resp->readAll(ctx, kSiteAnswerMax); body) {
    if (!json::decode(*body, answer)) answer.Site.clear();
  }
  return answer.Site;
}

Result<void> reportPower(const Context& ctx, const std::string& portal, const std::string& version,
                         const std::string& state) {
  if (auto ok = checkPortal(portal); !ok) return fail(ok.error());
  auto resp = postSelf(ctx, portal, version, "/api/v1/self/power", json::encode(PowerBody{state}));
  if (!resp) return fail(resp.error());
  // Only the status matters here, so the body is closed unread.
  resp->close();
  if (!isSuccess(resp->status())) return fail(Error(resp->statusText()));
  return {};
}

namespace {

void reportPowerLogged(const Context& ctx, const std::string& portal, const std::string& version,
                       const std::string& state) {
  if (auto r = reportPower(ctx, portal, version, state); !r) {
    log::printf("power {}: {}", state, r.error());
  } else {
    log::printf("power {} reported", state);
  }
}

}  // namespace

void reportPowerSoon(const std::string& portal, const std::string& version,
                     const std::string& state, Duration limit) {
  // The deadline starts from a fresh Context, so the call blocks its caller for about `limit` at
  // most, whatever else is being cancelled.
  auto [ctx, cancel] = withTimeout(Context(), limit);
  reportPowerLogged(ctx, portal, version, state);
  cancel();
}

void reportAwake(const Context& ctx, const std::string& portal, const std::string& version,
                 const AwakeOptions& options) {
  // With the default options this is 20 tries of up to 10 s and 19 pauses of 15 s, so about 485 s
  // at most. Zero attempts send nothing.
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (ctx.done()) return;
    auto [actx, cancel] = withTimeout(ctx, options.attemptTimeout);
    auto r = reportPower(actx, portal, version, kPowerAwake);
    cancel();
    if (r) return;
    // No pause follows the last try, and a cancelled sleep ends the whole report.
    if (attempt + 1 < options.attempts && !sleepCtx(ctx, options.pause)) return;
  }
}

void netLoop(const Context& ctx, const std::string& portal, const std::string& version,
             const NetLoopOptions& options) {
  auto network = options.network ? options.network : currentNetwork;
  auto now = options.now ? options.now : [] { return Clock::now(); };
  std::optional<NetInfo> last;
  std::optional<TimePoint> lastSuccess;
  // Marks that a failure has already been logged, so a long outage gives one line instead of one
  // per pass.
  bool outage = false;
  // Without a usable portal address nothing can be sent: the network is not even
  // looked at (that look may make the system ask the LAN for the router's address).
  const bool usable = checkPortal(portal).has_value();
  while (!ctx.done()) {
    if (!usable) {
      if (!outage) log::printf("network report: {}", kMsgPortalNotHTTPS);
      outage = true;
      if (!sleepCtx(ctx, options.pass)) return;
      continue;
    }
    NetInfo n = network();
    // `last` holds the last position the portal accepted, not the last one seen, so a position
    // whose report failed still counts as changed on the next pass.
    bool changed = !last || *last != n;
    // lastSuccess is tested before it is dereferenced. With the default 10 min repeat and 30 s
    // pass, an unchanged position goes out again on the first pass more than 600 s after the last
    // success.
    bool due = changed || !lastSuccess || now() - *lastSuccess > options.repeat;
    if (due) {
      auto [rctx, cancel] = withTimeout(ctx, options.reportTimeout);
      auto site = reportNetwork(rctx, portal, version, n);
      cancel();
      if (site) {
        if (changed || outage) {
          log::printf("network: router {} ({}) on {}, site: {}", n.GatewayMAC, n.GatewayIP, n.Iface,
                      *site);
        }
        // Both are set only on success; moving them out of this branch would stop the retry after
        // a failed report.
        last = n;
        lastSuccess = now();
      } else if (!outage) {
        log::printf("network report: {}", site.error());
      }
      outage = !site;
    }
    if (!sleepCtx(ctx, options.pass)) return;
  }
}

void PortalPower::reportPower(const Context& ctx, const std::string& portal,
                              const std::string& state) {
  // The caller's context is passed on as it is, so the handler's own deadline bounds the call.
  reportPowerLogged(ctx, portal, version_, state);
}

void PortalPower::reportAwake(const Context& stop, const std::string& portal) {
  // The qualifier is needed: unqualified, the name would find this member, which hides the free
  // function.
  service::reportAwake(stop, portal, version_, awake_);
}

}  // namespace varlo::service
