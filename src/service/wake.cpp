/*
 * Relays wake jobs from the portal to the local networks. wakeLoop asks for jobs after its last
 * known position and hands each one to sendMagic, or to a replacement from the options. sendMagic
 * builds the packet, picks networks from broadcastTargets and opens one socket for each network
 * and port. A job that fails is only logged, while a failed request makes the loop pause and start
 * again without a position.
 */
#include "service/wake.h"

#include <cctype>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "net/http_client.h"
#include "service/agent.h"

namespace varlo::service {

void describe(WakeJob& j, json::Fields& f) {
  f("seq", j.Seq);
  f("mac", j.MAC);
  f("lanIp", j.LanIP);
  f("name", j.Name);
}

void describe(WakeResponse& r, json::Fields& f) {
  f("seq", r.Seq);
  f("jobs", r.Jobs);
}

namespace {

// Hex digits in groups of `digits`, separated by `sep`, into bytes; nullopt when the
// text does not have exactly that shape.
std::optional<std::vector<std::uint8_t>> parseGroups(std::string_view s, std::size_t digits,
                                                     char sep) {
  // Each group but the last carries a separator, so length + 1 must be a multiple of digits + 1.
  // Six pairs have 17 characters, and 18 divides by 3; a trailing separator breaks the rule.
  if ((s.size() + 1) % (digits + 1) != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += digits + 1) {
    if (i + digits < s.size() && s[i + digits] != sep) return std::nullopt;
    for (std::size_t j = 0; j < digits; j += 2) {
      int hi = hexDigitValue(s[i + j]), lo = hexDigitValue(s[i + j + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> parseMac(std::string_view s) {
  // Three groups of four with two separators make 14 characters, the shortest valid form. The test
  // also keeps the reads of s[2] and s[4] within the text.
  if (s.size() < 14) return std::nullopt;
  if (s[2] == ':' || s[2] == '-') return parseGroups(s, 2, s[2]);
  if (s[4] == '.') return parseGroups(s, 4, '.');
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::uint8_t>> magicPacket(std::string_view mac) {
  auto hw = parseMac(mac);
  // parseGroups accepts any number of groups, so eight pairs parse well and are refused only here,
  // by their byte count.
  if (!hw || hw->size() != 6) return fail(errorf("adresse MAC invalide : {}", quote(mac)));
  std::vector<std::uint8_t> packet(6, 0xFF);
  packet.reserve(kMagicPacketSize);
  // 6 + 16 × 6 gives the 102 bytes of kMagicPacketSize.
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), hw->begin(), hw->end());
  return packet;
}

std::vector<BcastTarget> broadcastTargets(const std::vector<platform::Interface>& ifs,
                                          const net::IpAddr& lanIP) {
  const net::IpPrefix linkLocal(net::IpAddr::v4(169, 254, 0, 0), 16);
  std::vector<BcastTarget> out;
  for (const auto& itf : ifs) {
    if (!itf.up || !itf.broadcast || itf.loopback || itf.pointToPoint) continue;
    for (const auto& p : itf.addrs) {
      net::IpAddr a = p.addr();
      if (!a.is4() && !a.is4in6()) continue;
      net::IpAddr v4 = a.unmap();
      if (net::inVpnRange(v4) || linkLocal.contains(v4)) continue;
      // The IPv4 form of the mask: an IPv6 mask gives its last four bytes.
      int bits = a.is4() ? p.bits() : p.bits() - 96;
      // An IPv4-mapped address counts its prefix over 128 bits, so /120 becomes 24 after the 96 is
      // taken off. A prefix shorter than 96 would go negative and is raised to 0.
      if (bits < 0) bits = 0;
      if (bits >= 31) continue;  // no broadcast address on /31 and /32
      auto mask = net::ipv4Mask(bits);
      if (!mask) continue;
      auto bcast = net::ipv4Broadcast(v4, mask->as4());
      if (!bcast) continue;
      BcastTarget t;
      t.local = v4;
      t.bcast = *bcast;
      t.contains = lanIP.isValid() && net::IpPrefix(v4, bits).contains(lanIP);
      out.push_back(t);
    }
  }
  return out;
}

std::vector<BcastTarget> broadcastTargets(const net::IpAddr& lanIP) {
  auto ifs = platform::interfaces();
  if (!ifs) return {};
  return broadcastTargets(*ifs, lanIP);
}

Result<int> sendMagic(std::string_view mac, std::string_view lanIP, const MagicOptions& options) {
  auto packet = magicPacket(mac);
  if (!packet) return fail(packet.error());

  net::IpAddr lan;
  // Text that does not parse leaves lan invalid, so no network is marked as holding it and the
  // fallback below uses them all.
  if (auto parsed = net::IpAddr::parse(lanIP); parsed && (parsed->is4() || parsed->is4in6())) {
    lan = parsed->unmap();
  }
  std::vector<BcastTarget> all;
  if (options.interfaces) {
    all = broadcastTargets(options.interfaces(), lan);
  } else {
    all = broadcastTargets(lan);
  }
  std::vector<BcastTarget> chosen;
  for (const auto& t : all) {
    if (t.contains) chosen.push_back(t);
  }
  // The machine's address may be unknown or out of date, so every usable network is tried rather
  // than none.
  if (chosen.empty()) chosen = all;
  if (chosen.empty()) return fail(Error(kMsgNoLocalNetwork));

  auto open = options.open ? options.open : openBroadcast;
  int reached = 0;
  std::optional<Error> last;
  for (const auto& t : chosen) {
    bool ok = false;
    for (std::uint16_t port : kMagicPorts) {
      // A port that cannot be opened does not stop the other one from being tried.
      auto sock = open(t.local, t.bcast, port);
      if (!sock) {
        last = sock.error();
        continue;
      }
      for (int i = 0; i < kMagicSends; ++i) {
        // One accepted datagram is enough to count the network. It shows that the packet left, not
        // that the machine woke, since UDP brings no reply.
        if (auto r = (*sock)->send(*packet); r) {
          ok = true;
        } else {
          last = r.error();
        }
      }
    }
    if (ok) ++reached;
  }
  if (reached > 0) return reached;
  return fail(wrap("envoi impossible : %w", last.value_or(Error("aucun envoi"))));
}

void Agent::wakeLoop(const Context& ctx) const {
  http::ClientOptions co;
  co.timeout = options_.wakeRequestTimeout;
  co.userAgent = "VarloService/" + version_;
  const http::Client client(co);
  auto wake = options_.wake ? options_.wake : [](const std::string& mac, const std::string& lan) {
    return sendMagic(mac, lan);
  };
  std::int64_t position = -1;
  bool outage = false;
  while (!ctx.done()) {
    // The key is read again on each round, so one that appears or changes later is used without a
    // restart. While it is empty, the loop idles and sends no request.
    std::string k = key();
    if (k.empty()) {
      if (!sleepCtx(ctx, options_.idleWait)) return;
      continue;
    }
    std::string path = "/api/v1/agent/wake";
    if (position >= 0) path += fmt::format("?after={}", position);
    WakeResponse answer;
    auto r = callWith(ctx, client, k, "GET", path, std::nullopt, decodeInto(answer));
    if (!r) {
      // A request cut short by the shutdown is not logged as an outage.
      if (ctx.done()) return;
      // Only the first failure of a row is logged, and the next good answer logs the recovery, so
      // a long outage costs two lines.
      if (!outage) log::printf("wake relay: {}", r.error());
      outage = true;
      position = -1;
      if (!sleepCtx(ctx, options_.wakePause)) return;
      continue;
    }
    if (outage) log::printf("wake relay: listening again");
    for (const auto& job : answer.Jobs) {
      auto sent = wake(job.MAC, job.LanIP);
      if (!sent) {
        log::printf("wake {} ({}): {}", job.Name, job.MAC, sent.error());
      } else {
        log::printf("wake {} ({}): magic packet sent on {} network(s)", job.Name, job.MAC, *sent);
      }
    }
    outage = false;
    // The position moves on even when a job failed to send, so the next request does not ask for
    // that job again.
    position = answer.Seq;
  }
}

}  // namespace varlo::service
