// IP addresses and prefixes as values, with the rules of Go's net/netip: strict
// parsing (no leading zeros in IPv4, zones only on IPv6), canonical text (RFC 5952
// for IPv6), IPv4-mapped IPv6 addresses kept distinct from IPv4 until unmapped.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varlo::net {

// The error of every failed address or prefix parse (the text says what was wrong).
extern const Error ErrInvalidAddr;

class IpAddr {
 public:
  // The zero value: no address (isValid() false), before every valid one in order.
  IpAddr() = default;

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr from4(const std::array<std::uint8_t, 4>& bytes);
  // An IPv6 address (an IPv4-mapped one stays IPv6: see unmap()).
  static IpAddr from16(const std::array<std::uint8_t, 16>& bytes);
  // 4 bytes give IPv4, 16 bytes IPv6; any other length the zero value.
  static IpAddr fromBytes(std::span<const std::uint8_t> bytes);

  // "1.2.3.4", "::1", "fe80::1%eth0", "::ffff:1.2.3.4". Fails with ErrInvalidAddr.
  [[nodiscard]] static Result<IpAddr> parse(std::string_view text);

  bool isValid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4in6() const;
  // 32 for IPv4, 128 for IPv6, 0 for the zero value.
  int bitLen() const { return bits_; }

  // The IPv4 address behind an IPv4-mapped one (zone dropped); others unchanged.
  IpAddr unmap() const;
  const std::string& zone() const { return zone_; }
  // The same address with another zone; IPv4 and the zero value take none.
  IpAddr withZone(std::string zone) const;

  // The 16-byte form (IPv4 as ::ffff:a.b.c.d); all zeros for the zero value.
  const std::array<std::uint8_t, 16>& as16() const { return b_; }
  // The last 4 bytes: the address itself for IPv4 and IPv4-mapped ones.
  std::array<std::uint8_t, 4> as4() const;
  // 4 bytes for IPv4, 16 for IPv6, none for the zero value.
  std::span<const std::uint8_t> bytes() const;

  // Canonical text: dotted decimal for IPv4; for IPv6 lowercase hex without
  // leading zeros, the longest run of two or more zero groups (the first on a tie)
  // written "::", IPv4-mapped ones as "::ffff:1.2.3.4", then "%zone".
  // "invalid IP" for the zero value.
  std::string toString() const;

  // The address classes below judge an IPv4-mapped address by its IPv4 part.
  bool isLoopback() const;  // 127.0.0.0/8, ::1
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  bool isPrivate() const;
  bool isLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  bool isMulticast() const;         // 224.0.0.0/4, ff00::/8
  // 0.0.0.0 or :: exactly (no zone, not the IPv4-mapped form).
  bool isUnspecified() const;

  // Order: the zero value, then IPv4, then IPv6; by bytes; then by zone.
  std::strong_ordering operator<=>(const IpAddr& o) const;
  bool operator==(const IpAddr& o) const = default;

 private:
  std::array<std::uint8_t, 16> b_{};
  std::uint8_t bits_ = 0;
  std::string zone_;
};

class IpPrefix {
 public:
  // The zero value: no prefix (isValid() false).
  IpPrefix() = default;
  // `addr` is kept as given (see masked()) without its zone; the prefix is invalid
  // when `bits` is outside 0..addr.bitLen().
  IpPrefix(IpAddr addr, int bits);

  // "100.64.0.0/10", "fd00::/8". The address may have host bits set, as in
  // "192.168.1.23/24"; the length is decimal without sign or leading zeros; no zone.
  [[nodiscard]] static Result<IpPrefix> parse(std::string_view text);

  bool isValid() const { return bits_ >= 0; }
  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }

  // True when `a` lies in the prefix. An address of the other family never does:
  // an IPv4 prefix does not contain an IPv4-mapped address until it is unmapped.
  // Addresses with a zone are never contained.
  bool contains(const IpAddr& a) const;
  // The prefix with its host bits cleared ("192.168.1.0/24").
  IpPrefix masked() const;
  // "addr/bits", or "invalid Prefix" for the zero value.
  std::string toString() const;

  bool operator==(const IpPrefix& o) const = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// The address range of the VPN: every PC's VPN address lies in it.
inline constexpr std::string_view kVpnRangeText = "100.64.0.0/10";
const IpPrefix& vpnRange();
// True when `a` is an IPv4 address in the VPN range (an IPv4-mapped address is
// not, as with IpPrefix::contains; unmap it first where that form may occur).
bool inVpnRange(const IpAddr& a);

// The IPv4 form of a network mask of `bits` leading ones ("255.255.255.0" for 24);
// fails unless 0 <= bits <= 32.
[[nodiscard]] Result<IpAddr> ipv4Mask(int bits);
// The prefix length of a 4-byte mask; fails when its ones are not contiguous
// from the left (255.0.255.0).
[[nodiscard]] Result<int> ipv4MaskBits(const std::array<std::uint8_t, 4>& mask);
// The directed broadcast address of an IPv4 network: every host bit of `addr` set
// (addr | ~mask). `addr` may be IPv4-mapped; fails for other IPv6 addresses.
[[nodiscard]] Result<IpAddr> ipv4Broadcast(const IpAddr& addr,
                                           const std::array<std::uint8_t, 4>& mask);

}  // namespace varlo::net

template <>
struct fmt::formatter<varlo::net::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const varlo::net::IpAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.toString(), ctx);
  }
};
