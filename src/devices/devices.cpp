/*
 * Keeps the table of drivers and runs polls through it. Poll validates the target with
 * CheckTarget, looks up its driver, runs it under a time limit with the chosen dialer, then stamps
 * the id and time on whatever status came back. Failures end up as text in that status instead of
 * an error result. The registry is the only state shared between polls and has no lock, so
 * additions must be finished before polling starts.
 */
#include "devices/devices.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "devices/pjlink.h"
#include "net/dial.h"
#include "net/ip.h"

namespace varlo::devices {

namespace {

// The registry: filled on first use with the drivers of this program, in
// registration order. A function-local static, so it exists before any caller of
// any translation unit needs it.
struct Registry {
  // Transparent comparison lets Get search with a string_view without building a string. Map nodes
  // do not move, so the pointers handed out by Get and Drivers stay valid when more drivers are
  // added.
  std::map<std::string, Driver, std::less<>> byName;
  std::vector<std::string> order;

  void add(Driver d) {
    // Copied first, because `d` is moved from before the name goes into `order`.
    std::string name = d.name;
    auto it = byName.find(name);
    if (it != byName.end()) {
      // Assigned in place: a replaced driver keeps its position in `order`, which therefore holds
      // no duplicates.
      it->second = std::move(d);
      return;
    }
    byName.emplace(name, std::move(d));
    order.push_back(std::move(name));
  }
};

Registry& registry() {
  static Registry r = [] {
    Registry reg;
    reg.add(Driver{
        .name = "tcp",
        .label = "Présence réseau (TCP)",
        .help = "Vérifie seulement que l'appareil répond sur son port. Pour le matériel sans "
                "driver dédié.",
        .port = 80,
        .secret = false,
        .poll = pollTCP,
    });
    reg.add(Driver{
        .name = "pjlink",
        .label = "PJLink (vidéoprojecteurs, écrans)",
        .help = "Epson, Barco, Panasonic, Sony, NEC… À activer dans le menu réseau du "
                "projecteur. Mot de passe : celui de PJLink, s'il y en a un.",
        .port = 4352,
        .secret = true,
        .poll = pollPJLink,
    });
    return reg;
  }();
  return r;
}

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The default port of a target's driver, 0 when the driver is not registered.
std::int64_t defaultPortOf(std::string_view driver) {
  const Driver* d = Get(driver);
  return d == nullptr ? 0 : d->port;
}

}  // namespace

void describe(Target& t, json::Fields& f) {
  f("id", t.id);
  f("driver", t.driver);
  f("host", t.host);
  f("port", t.port);
  f("secret", t.secret, json::omitEmpty);
}

void describe(Status& s, json::Fields& f) {
  f("id", s.id);
  f("at", s.at);
  f("online", s.online);
  f("error", s.error, json::omitEmpty);
  f("power", s.power, json::omitEmpty);
  f("input", s.input, json::omitEmpty);
  f("mute", s.mute, json::omitEmpty);
  f("name", s.name, json::omitEmpty);
  f("maker", s.maker, json::omitEmpty);
  f("model", s.model, json::omitEmpty);
  f("firmware", s.firmware, json::omitEmpty);
  f("serial", s.serial, json::omitEmpty);
  f("lampHours", s.lampHours, json::omitEmpty);
  f("filterHours", s.filterHours, json::omitEmpty);
  f("alerts", s.alerts, json::omitEmpty);
  f("extra", s.extra, json::omitEmpty);
  f("rtt", s.rtt, json::omitEmpty);
}

const Driver* Get(std::string_view name) {
  auto& reg = registry();
  auto it = reg.byName.find(name);
  return it == reg.byName.end() ? nullptr : &it->second;
}

std::vector<const Driver*> Drivers() {
  auto& reg = registry();
  std::vector<const Driver*> out;
  out.reserve(reg.order.size());
  // The find cannot miss: add puts each name in both containers and nothing erases from either.
  for (const auto& name : reg.order) out.push_back(&reg.byName.find(name)->second);
  return out;
}

void registerDriver(Driver d) {
  registry().add(std::move(d));
}

std::string Target::Addr() const {
  std::int64_t p = port == 0 ? defaultPortOf(driver) : port;
  // Brackets keep the port apart from the colons of an IPv6 address: host "fe80::1" with port 0
  // and driver "tcp" gives "[fe80::1]:80".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, p);
  return fmt::format("{}:{}", host, p);
}

std::uint16_t dialPort(const Target& t) {
  std::int64_t p = t.port == 0 ? defaultPortOf(t.driver) : t.port;
  // Only called for checked targets, whose port lies in 0..65535.
  return static_cast<std::uint16_t>(p);
}

Result<void> CheckTarget(const Target& t) {
  // Poll relies on this check when it dereferences the driver without testing for null.
  if (Get(t.driver) == nullptr) return fail(errorf("driver inconnu {}", quote(t.driver)));
  auto ip = net::IpAddr::parse(t.host);
  if (!ip) return fail(errorf("adresse {} : une adresse IP est attendue", quote(t.host)));
  // The address classes judge an IPv4-mapped address by its IPv4 part; the message
  // shows the address as parsed, in its canonical form.
  const net::IpAddr judged = ip->unmap();
  if (!judged.isPrivate() && !judged.isLinkLocalUnicast()) {
    return fail(
        errorf("adresse {} : seules les adresses du réseau local sont autorisées (192.168.x.x, "
               "10.x.x.x, 172.16-31.x.x)",
               ip->toString()));
  }
  if (t.port < 0 || t.port > 65535) return fail(errorf("port {} invalide", t.port));
  return {};
}

Result<net::Socket> dialDirect(const Context& ctx, const std::string& host, std::uint16_t port) {
  return net::dialTcp(ctx, host, port, net::kNoTimeout);
}

std::int64_t millisSince(TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Status Poll(const Context& ctx, const Target& t, const PollOptions& opts) {
  const TimePoint start = Clock::now();
  Status st;
  if (auto ok = CheckTarget(t); !ok) {
    st.error = ok.error().message();
  } else {
    const Driver* d = Get(t.driver);
    auto [pollCtx, cancel] = withTimeout(ctx, opts.timeout);
    // The driver's status replaces `st` entirely, so the id and time are set only afterwards. An
    // empty opts.dial falls back to dialDirect here, which is why drivers can call `dial` without
    // checking it.
    st = d->poll(pollCtx, t, opts.dial ? opts.dial : Dialer(dialDirect));
    cancel();
    // Zero stands for "not measured". A poll shorter than one millisecond still yields 0, and
    // describe then leaves the field out.
    if (st.online && st.rtt == 0) st.rtt = millisSince(start);
  }
  // Set on both paths, so a target refused by the check also comes back with its id.
  st.id = t.id;
  st.at = unixSeconds();
  return st;
}

Status pollTCP(const Context& ctx, const Target& t, const Dialer& dial) {
  const TimePoint start = Clock::now();
  Status st;
  auto conn = dial(ctx, t.host, dialPort(t));
  if (!conn) {
    st.error = "ne répond pas sur " + t.Addr();
    return st;
  }
  // An accepted connection is the whole test; no data is exchanged.
  conn->close();
  st.online = true;
  st.rtt = millisSince(start);
  return st;
}

}  // namespace varlo::devices
