/*
 * Checks the parsing, printing, comparing and classifying of IP addresses, prefixes and IPv4
 * masks, largely with tables of literal cases run under a trace that names the failing row. Two
 * helpers turn literals that must be valid into values, so the later tests rest on the same parser
 * that the first one examines. Refused input shows up as an error or an empty result, while
 * default-constructed addresses and prefixes stand for the invalid value. The tests share no
 * changing state and can run in any order.
 */
#include "net/ip.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::net {
namespace {

// A bad literal is recorded as a failure and replaced by the invalid address, so the empty result
// is not dereferenced and the test can go on.
IpAddr ip(std::string_view text) {
  auto r = IpAddr::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : IpAddr();
}

IpPrefix prefix(std::string_view text) {
  auto r = IpPrefix::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : IpPrefix();
}

// Each input and its canonical text; nullopt when it must be refused.
struct ParseCase {
  std::string_view in;
  std::optional<std::string_view> text;
};

TEST(IpAddr, ParseAndCanonicalText) {
  const ParseCase cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.10", "10.0.0.10"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"a:b:c:d:e:f:0:0", "a:b:c:d:e:f::"},
      {"0001:02:003:4::", "1:2:3:4::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"FE80::ABCD%Eth0", "fe80::abcd%Eth0"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0"},
      {"fe80::1%12", "fe80::1%12"},
      // Refused.
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.04", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"1..2.3", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"1.2.3.4%eth0", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {":::", std::nullopt},
      {"1::2::3", std::nullopt},
      {"[::1]", std::nullopt},
      {"::ffff:1.2.3", std::nullopt},
      {"::ffff:1.2.3.4.5", std::nullopt},
      {"::ffff:01.2.3.4", std::nullopt},
      {"::ffff:1.2.3.4:5", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"1:2:3:4:5:1.2.3.4", std::nullopt},
      {"fe80::1%", std::nullopt},
      {"%eth0", std::nullopt},
      {"12345::", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"::1:", std::nullopt},
      {":1::", std::nullopt},
      {"1:", std::nullopt},
      {"g::", std::nullopt},
      {"localhost", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = IpAddr::parse(c.in);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->toString(), *c.text);
      auto again = IpAddr::parse(r->toString());  // the canonical text reads back
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *r);
    } else {
      ASSERT_FALSE(r) << r->toString();
      EXPECT_TRUE(isError(r.error(), ErrInvalidAddr));
      // The message must quote the rejected text, so that a log line shows what was wrong even for
      // empty input or stray blanks.
      EXPECT_NE(r.error().message().find(fmt::format("\"{}\"", c.in)), std::string::npos)
          << r.error().message();
    }
  }
}

TEST(IpAddr, FamiliesMappingZonesAndBytes) {
  auto v4 = ip("1.2.3.4");
  auto mapped = ip("::ffff:1.2.3.4");
  auto v6 = ip("2001:db8::1");
  auto zoned = ip("fe80::1%eth0");

  EXPECT_TRUE(v4.is4() && !v4.is6() && !v4.is4in6());
  EXPECT_EQ(v4.bitLen(), 32);
  EXPECT_TRUE(mapped.is6() && mapped.is4in6() && !mapped.is4());
  // A mapped address and its plain IPv4 form are different values; code that compares addresses
  // from both kinds of socket has to call unmap first.
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.unmap(), v4);
  EXPECT_EQ(v4.unmap(), v4);
  EXPECT_EQ(v6.unmap(), v6);
  EXPECT_EQ(ip("::ffff:1.2.3.4%eth0").unmap(), v4);  // the zone goes with the mapping

  EXPECT_EQ(zoned.zone(), "eth0");
  EXPECT_NE(zoned, ip("fe80::1"));
  EXPECT_EQ(zoned.withZone({}), ip("fe80::1"));
  EXPECT_EQ(v4.withZone("eth0"), v4);  // IPv4 takes no zone

  EXPECT_EQ(std::vector<std::uint8_t>(v4.bytes().begin(), v4.bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(mapped.bytes().size(), 16u);
  // The 16-byte form of an IPv4 address is the mapped one, so these arrays are equal although the
  // addresses are not. Only bytes() keeps the difference, with 4 against 16 bytes.
  EXPECT_EQ(v4.as16(), mapped.as16());
  EXPECT_EQ(mapped.as4(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(IpAddr::fromBytes(v4.bytes()), v4);
  EXPECT_EQ(IpAddr::fromBytes(v6.bytes()), v6);
  EXPECT_EQ(IpAddr::fromBytes(mapped.bytes()), mapped);
  // Five bytes fit neither family, and the outcome is the invalid address instead of an error.
  EXPECT_FALSE(IpAddr::fromBytes(std::vector<std::uint8_t>(5)).isValid());
  EXPECT_EQ(IpAddr::v4(192, 168, 0, 1), ip("192.168.0.1"));

  IpAddr zero;
  EXPECT_FALSE(zero.isValid());
  EXPECT_EQ(zero.bitLen(), 0);
  EXPECT_TRUE(zero.bytes().empty());
  EXPECT_EQ(zero.toString(), "invalid IP");
  EXPECT_EQ(fmt::format("{}", v6), "2001:db8::1");
}

TEST(IpAddr, OrderIsZeroThenIpv4ThenIpv6ThenZone) {
  // The list is written in the expected order: the invalid value, IPv4 by bytes, IPv6 by bytes,
  // then the zone as tie-breaker. The mapped address sorts among the IPv6 ones, after ::1.
  std::vector<IpAddr> sorted = {IpAddr(),        ip("0.0.0.0"),        ip("1.2.3.4"),
                                ip("10.0.0.1"),  ip("255.0.0.0"),      ip("::"),
                                ip("::1"),       ip("::ffff:1.2.3.4"), ip("fe80::1"),
                                ip("fe80::1%a"), ip("fe80::1%b"),      ip("ff02::1")};
  auto shuffled = sorted;
  std::reverse(shuffled.begin(), shuffled.end());
  // The swap breaks the plain reversal, so the sort gets a less regular input that is still the
  // same on every run.
  std::swap(shuffled[2], shuffled[7]);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  EXPECT_TRUE(ip("1.2.3.4") < ip("::ffff:1.2.3.4"));
  EXPECT_TRUE(ip("9.0.0.0") < ip("10.0.0.0"));  // by bytes, not by text
}

TEST(IpAddr, AddressClasses) {
  // An address belongs to at most one class here. The loop tests all five predicates against it,
  // so each row also asserts that the other four are false.
  enum Class { kNone, kLoopback, kPrivate, kLinkLocal, kMulticast, kUnspecified };
  const std::pair<std::string_view, Class> cases[] = {
      {"127.0.0.1", kLoopback},
      {"127.255.0.9", kLoopback},
      {"::1", kLoopback},
      {"::ffff:127.0.0.1", kLoopback},
      {"10.1.2.3", kPrivate},
      {"172.16.0.1", kPrivate},
      {"172.31.255.255", kPrivate},
      {"172.32.0.1", kNone},
      {"172.15.0.1", kNone},
      {"192.168.1.20", kPrivate},
      {"192.169.1.1", kNone},
      {"fd00::1", kPrivate},
      {"fc00::1", kPrivate},
      {"fe00::1", kNone},
      {"::ffff:10.0.0.1", kPrivate},
      {"169.254.10.1", kLinkLocal},
      {"169.253.1.1", kNone},
      {"fe80::1%eth0", kLinkLocal},
      {"febf::1", kLinkLocal},
      {"fec0::1", kNone},
      {"::ffff:169.254.1.1", kLinkLocal},
      {"224.0.0.1", kMulticast},
      {"239.255.255.250", kMulticast},
      {"ff02::1", kMulticast},
      {"::ffff:224.0.0.1", kMulticast},
      {"0.0.0.0", kUnspecified},
      {"::", kUnspecified},
      {"::ffff:0.0.0.0", kNone},
      {"8.8.8.8", kNone},
      {"100.64.0.5", kNone},
      {"2001:db8::1", kNone},
      {"255.255.255.255", kNone},
  };
  for (const auto& [text, cls] : cases) {
    SCOPED_TRACE(text);
    auto a = ip(text);
    EXPECT_EQ(a.isLoopback(), cls == kLoopback);
    EXPECT_EQ(a.isPrivate(), cls == kPrivate);
    EXPECT_EQ(a.isLinkLocalUnicast(), cls == kLinkLocal);
    EXPECT_EQ(a.isMulticast(), cls == kMulticast);
    EXPECT_EQ(a.isUnspecified(), cls == kUnspecified);
  }
  IpAddr zero;
  EXPECT_FALSE(zero.isLoopback() || zero.isPrivate() || zero.isLinkLocalUnicast() ||
               zero.isMulticast() || zero.isUnspecified());
}

TEST(IpPrefix, ParseTextAndMasked) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> text;
    std::string_view masked;
  };
  const Case cases[] = {
      {"100.64.0.0/10", "100.64.0.0/10", "100.64.0.0/10"},
      {"192.168.1.23/24", "192.168.1.23/24", "192.168.1.0/24"},
      {"192.168.3.77/23", "192.168.3.77/23", "192.168.2.0/23"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"::/0", "::/0", "::/0"},
      {"2001:DB8::/32", "2001:db8::/32", "2001:db8::/32"},
      {"fe80::1/64", "fe80::1/64", "fe80::/64"},
      {"fe80::1:2/10", "fe80::1:2/10", "fe80::/10"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"::1/128", "::1/128", "::1/128"},
      {"1.2.3.4", std::nullopt, {}},
      {"1.2.3.4/33", std::nullopt, {}},
      {"::1/129", std::nullopt, {}},
      {"1.2.3.4/-1", std::nullopt, {}},
      {"1.2.3.4/+8", std::nullopt, {}},
      {"1.2.3.4/08", std::nullopt, {}},
      {"1.2.3.4/", std::nullopt, {}},
      {"1.2.3.4/ 8", std::nullopt, {}},
      {"1.2.3.4/8/8", std::nullopt, {}},
      {"/8", std::nullopt, {}},
      {"1.2.3/8", std::nullopt, {}},
      {"fe80::1%eth0/64", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = IpPrefix::parse(c.in);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->toString(), *c.text);
      EXPECT_EQ(r->masked().toString(), c.masked);
      EXPECT_EQ(r->masked().bits(), r->bits());
    } else {
      ASSERT_FALSE(r) << r->toString();
      EXPECT_TRUE(isError(r.error(), ErrInvalidAddr)) << r.error().message();
    }
  }
  EXPECT_FALSE(IpPrefix().isValid());
  EXPECT_EQ(IpPrefix().toString(), "invalid Prefix");
  // The constructor has no error to return, so a length beyond the family's 32 bits yields an
  // invalid prefix.
  EXPECT_FALSE(IpPrefix(ip("1.2.3.4"), 33).isValid());
  // The constructor drops the zone, whereas parse refuses text that contains one.
  EXPECT_EQ(IpPrefix(ip("fe80::1%eth0"), 64).toString(), "fe80::1/64");
}

TEST(IpPrefix, Contains) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"100.64.0.0/10", "100.64.0.0", true},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.100.1.2", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"100.64.0.0/10", "100.63.255.255", false},
      {"100.64.0.0/10", "::ffff:100.64.0.5", false},  // the other family
      {"192.168.1.23/24", "192.168.1.200", true},     // host bits of the prefix ignored
      {"192.168.1.23/24", "192.168.2.1", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses never match
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
  };
  for (const auto& [p, a, want] : cases) {
    SCOPED_TRACE(std::string(p) + " " + std::string(a));
    EXPECT_EQ(prefix(p).contains(ip(a)), want);
  }
  EXPECT_FALSE(IpPrefix().contains(ip("1.2.3.4")));
  // A prefix of length 0 compares no bits at all, so the invalid address has to be turned away by
  // a check of its own.
  EXPECT_FALSE(prefix("0.0.0.0/0").contains(IpAddr()));
}

TEST(IpPrefix, VpnRange) {
  EXPECT_EQ(vpnRange().toString(), kVpnRangeText);
  EXPECT_TRUE(inVpnRange(ip("100.64.0.1")));
  EXPECT_TRUE(inVpnRange(ip("100.127.255.254")));
  EXPECT_FALSE(inVpnRange(ip("100.128.0.1")));
  EXPECT_FALSE(inVpnRange(ip("192.168.1.1")));
  // A mapped address is outside the range until the caller unmaps it, as the next line does.
  EXPECT_FALSE(inVpnRange(ip("::ffff:100.64.0.1")));
  EXPECT_TRUE(inVpnRange(ip("::ffff:100.64.0.1").unmap()));
  EXPECT_FALSE(inVpnRange(IpAddr()));
}

TEST(Ipv4Mask, FromAndToPrefixLength) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "0.0.0.0"},          {1, "128.0.0.0"},        {8, "255.0.0.0"},
      {10, "255.192.0.0"},     {23, "255.255.254.0"},   {24, "255.255.255.0"},
      {31, "255.255.255.254"}, {32, "255.255.255.255"},
  };
  for (const auto& [bits, text] : cases) {
    SCOPED_TRACE(bits);
    auto m = ipv4Mask(bits);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->toString(), text);
  }
  for (int bits = 0; bits <= 32; ++bits) {
    // Every length from 0 to 32 must survive the trip to a mask and back, including the two ends,
    // where the mask is all zeros or all ones.
    auto back = ipv4MaskBits(ipv4Mask(bits)->as4());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bits);
  }
  EXPECT_FALSE(ipv4Mask(-1));
  EXPECT_FALSE(ipv4Mask(33));
  // A mask must be a run of ones followed only by zeros. 253 is 11111101 in binary, with a zero
  // before the last one, and 127 is 01111111, starting with a zero; both break the run.
  for (auto bad : {std::array<std::uint8_t, 4>{255, 0, 255, 0},
                   {0, 255, 255, 255},
                   {255, 255, 255, 253},
                   {1, 0, 0, 0},
                   {255, 255, 127, 0}}) {
    SCOPED_TRACE(IpAddr::from4(bad).toString());
    EXPECT_FALSE(ipv4MaskBits(bad));
  }
}

TEST(Ipv4Mask, Broadcast) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"192.168.1.23", "255.255.255.0", "192.168.1.255"},
      {"192.168.2.5", "255.255.254.0", "192.168.3.255"},  // a /23: nine host bits
      {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
      {"::ffff:10.1.2.3", "255.0.0.0", "10.255.255.255"},
      {"172.16.5.4", "255.255.255.255", "172.16.5.4"},
      {"172.16.5.4", "0.0.0.0", "255.255.255.255"},
  };
  for (const auto& [a, m, want] : cases) {
    SCOPED_TRACE(std::string(a) + " " + std::string(m));
    auto b = ipv4Broadcast(ip(a), ip(m).as4());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->toString(), want);
  }
  // Real IPv6 has no broadcast and the invalid address has no bytes to work on, so both give an
  // empty result.
  EXPECT_FALSE(ipv4Broadcast(ip("2001:db8::1"), {255, 255, 255, 0}));
  EXPECT_FALSE(ipv4Broadcast(IpAddr(), {255, 255, 255, 0}));
}

}  // namespace
}  // namespace varlo::net
