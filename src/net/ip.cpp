/*
 * Turns address and prefix text into values and back, and classifies them. Both families share one
 * 16-byte array: an IPv4 address sits in bytes 12 to 15 behind the mapped prefix, and only the bit
 * length (32, 128, or 0 for none) tells it from its IPv4-mapped twin. Parsing picks a family,
 * fills bytes and ends in from4 or from16, which set that layout; prefixes then compare the same
 * bytes, from byte 12 for IPv4. The class tests unmap first, except isUnspecified; comparison and
 * prefix matching do not.
 */
#include "net/ip.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace varlo::net {

const Error ErrInvalidAddr("adresse IP invalide");

namespace {

// The bytes that mark an IPv4-mapped IPv6 address (::ffff:0:0/96).
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Attaches ErrInvalidAddr to the text; the mask helpers at the end use errorf and do not carry it.
Error parseError(std::string_view what, std::string_view text, std::string_view why) {
  return Error(fmt::format("{} {} : {}", what, quote(text), why), ErrInvalidAddr);
}

// Dotted decimal into 4 bytes; nullptr on success, else the reason.
const char* parseIpv4Fields(std::string_view s, std::uint8_t* out) {
  int val = 0;
  int digits = 0;
  int field = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // `val` still holds the first digit here, so a lone "0" passes and "01" is refused at its
      // second digit.
      if (digits == 1 && val == 0) return "champ IPv4 avec un zéro en tête";
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so `val` never goes above 2559 and cannot overflow however long
      // the text is.
      if (val > 255) return "champ IPv4 supérieur à 255";
    } else if (c == '.') {
      if (digits == 0) return "champ IPv4 vide";
      if (field == 3) return "adresse IPv4 trop longue";
      out[field++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return "caractère inattendu dans une adresse IPv4";
    }
  }
  if (field < 3) return "adresse IPv4 trop courte";
  if (digits == 0) return "champ IPv4 vide";
  out[3] = static_cast<std::uint8_t>(val);
  return nullptr;
}

Result<IpAddr> parseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> b{};
  if (const char* why = parseIpv4Fields(text, b.data())) {
    return fail(parseError("adresse IP", text, why));
  }
  return IpAddr::from4(b);
}

// Fills `ip` from the left and notes where "::" stood; the bytes after it move to the right end
// once their number is known.
Result<IpAddr> parseIpv6(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail(parseError("adresse IP", text, why)); };
  std::string_view s = text;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone.assign(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return bad("zone vide après « % »");
  }

  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t i = 0;  // bytes filled
  // Taken before the loop, which wants a digit at the start of each group; a single leading ":"
  // fails there.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IpAddr::from16(ip).withZone(zone);
  }
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int v = hexDigitValue(s[off]);
      if (v < 0) break;
      // Tested before a fifth digit is added, so `acc` stays within 16 bits and splits into two
      // bytes below.
      if (off > 3) return bad("plus de 4 chiffres dans un groupe");
      acc = acc << 4 | static_cast<std::uint32_t>(v);
    }
    if (off == 0) return bad("groupe sans chiffre");
    // The digits just read as hex are the first decimal field. `s` has not been advanced yet, so
    // parseIpv4Fields reads them again as decimal.
    if (off < s.size() && s[off] == '.') {
      // An IPv4 address ends the text and fills the last 4 bytes.
      if (ellipsis < 0 && i != 12)
        return bad("l'adresse IPv4 incluse doit occuper les 32 derniers bits");
      if (i + 4 > 16) return bad("trop de groupes avant l'adresse IPv4 incluse");
      if (const char* why = parseIpv4Fields(s, ip.data() + i)) return bad(why);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return bad("caractère inattendu, « : » attendu");
    if (s.size() == 1) return bad("« : » final");
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return bad("« :: » plusieurs fois");
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return bad("caractères en trop après l'adresse");
  if (i < 16) {
    if (ellipsis < 0) return bad("adresse trop courte");
    // Move what follows "::" to the end and fill the gap with zeros.
    std::size_t n = 16 - i;
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.begin() + i + n);
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    // All 16 bytes came from written groups, so "::" stands for nothing, as in "1:2:3:4:5:6:7::8".
    return bad("« :: » doit remplacer au moins un groupe");
  }
  return IpAddr::from16(ip).withZone(std::move(zone));
}

void appendV4(std::string& out, const std::uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

// ---- IpAddr

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return from4({a, b, c, d});
}

IpAddr IpAddr::from4(const std::array<std::uint8_t, 4>& bytes) {
  IpAddr r;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), r.b_.begin());
  std::copy(bytes.begin(), bytes.end(), r.b_.begin() + 12);
  r.bits_ = 32;
  return r;
}

IpAddr IpAddr::from16(const std::array<std::uint8_t, 16>& bytes) {
  IpAddr r;
  r.b_ = bytes;
  r.bits_ = 128;
  return r;
}

IpAddr IpAddr::fromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) return from4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return from16(b);
  }
  return {};
}

Result<IpAddr> IpAddr::parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') return parseIpv4(text);
    if (c == ':') return parseIpv6(text);
    if (c == '%') return fail(parseError("adresse IP", text, "adresse IPv6 absente avant la zone"));
  }
  return fail(parseError("adresse IP", text, "ni IPv4 ni IPv6"));
}

bool IpAddr::is4in6() const {
  return is6() && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b_.begin());
}

IpAddr IpAddr::unmap() const {
  return is4in6() ? from4(as4()) : *this;
}

IpAddr IpAddr::withZone(std::string zone) const {
  if (!is6()) return *this;
  IpAddr r = *this;
  r.zone_ = std::move(zone);
  return r;
}

std::array<std::uint8_t, 4> IpAddr::as4() const {
  return {b_[12], b_[13], b_[14], b_[15]};
}

// The span points into this object and must not outlive it.
std::span<const std::uint8_t> IpAddr::bytes() const {
  if (is4()) return std::span<const std::uint8_t>(b_).subspan(12);
  if (is6()) return b_;
  return {};
}

std::string IpAddr::toString() const {
  std::string out;
  if (!isValid()) return "invalid IP";
  if (is4()) {
    appendV4(out, b_.data() + 12);
    return out;
  }
  if (is4in6()) {
    out = "::ffff:";
    appendV4(out, b_.data() + 12);
  } else {
    auto group = [&](int g) { return b_[2 * g] << 8 | b_[2 * g + 1]; };
    // The longest run of at least two zero groups, the first of equal ones.
    int zeroStart = -1, zeroLen = 1;
    // A start inside a run already measured yields a shorter one and changes nothing. In
    // 1:0:0:2:0:0:0:3 the run at group 4 (length 3) replaces the one at group 1 (length 2), giving
    // "1:0:0:2::3".
    for (int g = 0; g < 8; ++g) {
      int end = g;
      while (end < 8 && group(end) == 0) ++end;
      if (end - g > zeroLen) {
        zeroStart = g;
        zeroLen = end - g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zeroStart) {
        out += "::";
        g += zeroLen - 1;
        continue;
      }
      // The "::" already separates the group after it. Without a run, zeroStart + zeroLen is 0, so
      // only the first group goes without ":".
      if (g > 0 && g != zeroStart + zeroLen) out += ':';
      fmt::format_to(std::back_inserter(out), "{:x}", group(g));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

bool IpAddr::isLoopback() const {
  IpAddr a = unmap();
  if (a.is4()) return a.b_[12] == 127;
  if (a.is6()) {
    return std::all_of(a.b_.begin(), a.b_.begin() + 15, [](auto x) { return x == 0; }) &&
           a.b_[15] == 1;
  }
  return false;
}

bool IpAddr::isPrivate() const {
  IpAddr a = unmap();
  if (a.is4()) {
    auto b = a.as4();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (a.is6()) return (a.b_[0] & 0xfe) == 0xfc;
  return false;
}

bool IpAddr::isLinkLocalUnicast() const {
  IpAddr a = unmap();
  if (a.is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  if (a.is6()) return a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
  return false;
}

bool IpAddr::isMulticast() const {
  IpAddr a = unmap();
  if (a.is4()) return (a.b_[12] & 0xf0) == 0xe0;
  if (a.is6()) return a.b_[0] == 0xff;
  return false;
}

bool IpAddr::isUnspecified() const {
  return *this == v4(0, 0, 0, 0) || *this == from16({});
}

std::strong_ordering IpAddr::operator<=>(const IpAddr& o) const {
  // The bit length must come first: an IPv4 address and its IPv4-mapped twin hold the same bytes
  // and would otherwise compare as equal here but not with ==.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  // Spelled out: not every standard library has <=> on std::array and std::string.
  for (std::size_t i = 0; i < b_.size(); ++i) {
    if (b_[i] != o.b_[i])
      return b_[i] < o.b_[i] ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return zone_.compare(o.zone_) <=> 0;
}

// ---- IpPrefix

IpPrefix::IpPrefix(IpAddr addr, int bits) {
  // Returning early leaves `bits_` at -1, so a valid prefix always holds a valid address;
  // contains() and masked() rely on that.
  if (!addr.isValid() || bits < 0 || bits > addr.bitLen()) return;
  addr_ = addr.withZone({});
  bits_ = bits;
}

Result<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return fail(parseError("préfixe IP", text, "« / » absent"));
  }
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr)
    return fail(Error(fmt::format("préfixe IP {} : {}", quote(text), addr.error().message()),
                      ErrInvalidAddr));
  if (!addr->zone().empty())
    return fail(parseError("préfixe IP", text, "zone interdite dans un préfixe"));
  auto bitsText = text.substr(slash + 1);
  // Three digits at most, so the conversion below cannot overflow; "/0" passes and "/08" does not.
  // The upper limit depends on the family and is tested afterwards.
  bool digitsOnly =
      !bitsText.empty() && bitsText.size() <= 3 &&
      std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digitsOnly || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return fail(parseError("préfixe IP", text, "longueur invalide après « / »"));
  }
  int bits = 0;
  for (char c : bitsText) bits = bits * 10 + (c - '0');
  if (bits > addr->bitLen()) return fail(parseError("préfixe IP", text, "longueur hors limites"));
  return IpPrefix(*addr, bits);
}

bool IpPrefix::contains(const IpAddr& a) const {
  if (!isValid() || !a.zone().empty() || a.bitLen() != addr_.bitLen()) return false;
  // Compare the leading `bits_` bits of the two addresses (IPv4 ones from byte 12).
  int offset = a.is4() ? 12 : 0;
  const auto& x = a.as16();
  const auto& y = addr_.as16();
  int left = bits_;
  for (int i = offset; left > 0; ++i, left -= 8) {
    std::uint8_t mask = left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - left));
    if ((x[i] ^ y[i]) & mask) return false;
  }
  return true;
}

IpPrefix IpPrefix::masked() const {
  if (!isValid()) return {};
  auto b = addr_.as16();
  int offset = addr_.is4() ? 12 : 0;
  for (int i = offset; i < 16; ++i) {
    int keep = std::clamp(bits_ - (i - offset) * 8, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  IpAddr a = addr_.is4() ? IpAddr::from4({b[12], b[13], b[14], b[15]}) : IpAddr::from16(b);
  return IpPrefix(a, bits_);
}

std::string IpPrefix::toString() const {
  if (!isValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.toString(), bits_);
}

// ---- VPN range and IPv4 masks

const IpPrefix& vpnRange() {
  // Parsed on the first call and kept; C++ initialises a local static once even when several
  // threads arrive together.
  static const IpPrefix range = IpPrefix::parse(kVpnRangeText).value();
  return range;
}

bool inVpnRange(const IpAddr& a) {
  return vpnRange().contains(a);
}

Result<IpAddr> ipv4Mask(int bits) {
  if (bits < 0 || bits > 32) return fail(errorf("longueur de masque IPv4 invalide : {}", bits));
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. For 24 the shift is
  // 8, giving 0xffffff00.
  std::uint32_t m = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return IpAddr::v4(m >> 24, m >> 16 & 0xff, m >> 8 & 0xff, m & 0xff);
}

Result<int> ipv4MaskBits(const std::array<std::uint8_t, 4>& mask) {
  std::uint32_t m = std::uint32_t{mask[0]} << 24 | mask[1] << 16 | mask[2] << 8 | mask[3];
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits))) ++bits;
  std::uint32_t expected = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  if (m != expected) {
    return fail(
        errorf("masque IPv4 non contigu : {}.{}.{}.{}", mask[0], mask[1], mask[2], mask[3]));
  }
  return bits;
}

Result<IpAddr> ipv4Broadcast(const IpAddr& addr, const std::array<std::uint8_t, 4>& mask) {
  IpAddr a = addr.unmap();
  if (!a.is4()) return fail(errorf("adresse IPv4 attendue : {}", addr.toString()));
  auto b = a.as4();
  for (int i = 0; i < 4; ++i) b[i] |= static_cast<std::uint8_t>(~mask[i]);
  return IpAddr::from4(b);
}

}  // namespace varlo::net
