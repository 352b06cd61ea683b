#include "base/text.h"

#include <gtest/gtest.h>

namespace varlo {
namespace {

TEST(Quote, RendersLikePercentQ) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"service.json", R"("service.json")"},
      {"dit \"oui\" \\ non", R"("dit \"oui\" \\ non")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"del\x7f", R"("del\x7f")"},
      {"répertoire é à ü 日本 😀", R"("répertoire é à ü 日本 😀")"},
      // Invalid UTF-8: a stray continuation byte, a truncated sequence, an overlong
      // form, an encoded surrogate; each bad byte on its own.
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xff", R"("\xff")"},
      // Valid but not printable: C1 control, no-break space, zero width space, line
      // separator, byte order mark, private use, a non-character.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // The replacement character itself is printable.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Utf8, DecodeRuneFollowsTheStrictRules) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"", kReplacementChar, 0},
      {"A", U'A', 1},
      {"\xc3\xa9", U'é', 2},
      {"\xe2\x82\xac", U'€', 3},
      {"\xf0\x9f\x98\x80", U'😀', 4},
      {"\xc3", kReplacementChar, 1},              // truncated
      {"\xc1\xbf", kReplacementChar, 1},          // overlong
      {"\xe0\x9f\xbf", kReplacementChar, 1},      // overlong
      {"\xed\xbf\xbf", kReplacementChar, 1},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xe2\x28\xa1", kReplacementChar, 1},      // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    Rune r = decodeRune(c.in);
    EXPECT_EQ(r.value, c.rune);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(isValidUTF8(c.in), c.rune != kReplacementChar || c.in.empty());
  }
}

TEST(Utf8, AppendRuneRoundTripsEveryPlane) {
  for (char32_t r :
       {U'\0', U'~', U'\u00e9', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    appendRune(s, r);
    Rune back = decodeRune(s);
    EXPECT_EQ(back.value, r);
    EXPECT_EQ(back.size, s.size());
  }
  std::string s;
  appendRune(s, 0xD800);
  appendRune(s, 0x110000);
  EXPECT_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, FoldingAndTrimming) {
  EXPECT_TRUE(equalFold("filesKey", "FILESKEY"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("filesKey", "filesKe"));
  EXPECT_FALSE(equalFold("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
  EXPECT_FALSE(equalFold("\xc3\xa9", "\xc3\x89"));  // é / É: ASCII only
  EXPECT_EQ(toLowerAscii("NetBird-É"), "netbird-É");
  EXPECT_EQ(trimSpace(" \t\r\n valeur \v\f"), "valeur");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("x"), "x");
}

}  // namespace
}  // namespace varlo
