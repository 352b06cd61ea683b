/*
 * Parses the text of the Linux routing and ARP tables into routes and hardware addresses, without
 * reading a file itself. Both parsers walk the text with eachLine, pass over the first line as the
 * header, split each row with fieldsOf and drop a row whose needed fields do not parse. Lines and
 * fields are views into the caller's text, while the results own their data.
 */
#include <charconv>
#include <cstring>

#include "platform/routes.h"

namespace varlo::platform {

const Error ErrNoNeighbour("adresse matérielle inconnue");

namespace detail {

namespace {

constexpr unsigned kRouteUp = 0x1;       // RTF_UP
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY
constexpr unsigned kArpComplete = 0x2;   // ATF_COM

// The blank-separated fields of one line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
bool parseNumber(std::string_view s, T& out, int base) {
  // from_chars does not accept a 0x prefix, so "0x2" from the ARP table would stop at the x.
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // The whole field must be a number: "12ab" in base 10 is refused, not read as 12.
  return ec == std::errc() && end == s.data() + s.size();
}

// The routing table writes an IPv4 address as the hexadecimal value of its four
// bytes read as one native 32-bit integer.
bool parseTableAddr(std::string_view s, net::IpAddr& out) {
  std::uint32_t v = 0;
  if (s.size() != 8 || !parseNumber(s, v, 16)) return false;
  // Copying the integer's memory gives the bytes back in network order on either endianness. On a
  // little-endian PC "0100A8C0" is stored as C0 A8 00 01, which is 192.168.0.1.
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &v, 4);
  out = net::IpAddr::from4(b);
  return true;
}

template <typename Fn>
void eachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Without a final newline nl is npos and the line is the rest of the text, so the last row
    // still reaches fn.
    std::string_view line = text.substr(0, nl);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::vector<Route> parseProcRoutes(std::string_view text) {
  std::vector<Route> out;
  bool header = true;
  eachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    auto f = fieldsOf(line);
    if (f.size() < 8) return;
    net::IpAddr dest, gw, mask;
    unsigned flags = 0;
    int metric = 0;
    if (!parseTableAddr(f[1], dest) || !parseTableAddr(f[2], gw) || !parseNumber(f[3], flags, 16) ||
        !parseNumber(f[6], metric, 10) || !parseTableAddr(f[7], mask))
      return;
    if ((flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) return;
    if (dest != net::IpAddr::v4(0, 0, 0, 0) || mask != net::IpAddr::v4(0, 0, 0, 0)) return;
    out.push_back(Route{std::string(f[0]), gw, metric});
  });
  return out;
}

std::vector<std::uint8_t> findProcArp(std::string_view text, const net::IpAddr& ip) {
  std::vector<std::uint8_t> out;
  // Rows are matched as text, so an IPv4-mapped address must first become its dotted form.
  const std::string want = ip.unmap().toString();
  bool header = true;
  eachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    // eachLine cannot be stopped early; once an entry is found, the remaining lines are ignored.
    if (!out.empty()) return;
    // IP address, HW type, Flags, HW address, Mask, Device
    auto f = fieldsOf(line);
    if (f.size() < 4 || f[0] != want) return;
    unsigned flags = 0;
    if (!parseNumber(f[2], flags, 16) || (flags & kArpComplete) == 0) return;
    // Filled apart from out, so that a malformed address leaves out empty and the search goes on.
    std::vector<std::uint8_t> hw;
    std::string_view mac = f[3];
    while (!mac.empty()) {
      std::size_t colon = mac.find(':');
      unsigned byte = 0;
      std::string_view part = mac.substr(0, colon);
      if (part.size() != 2 || !parseNumber(part, byte, 16)) return;
      hw.push_back(static_cast<std::uint8_t>(byte));
      if (colon == std::string_view::npos) break;
      mac.remove_prefix(colon + 1);
    }
    out = std::move(hw);
  });
  return out;
}

}  // namespace detail

}  // namespace varlo::platform
