/*
 * Checks the four base64 encodings, standard and URL alphabets with and without padding, against
 * fixed texts, round trips and malformed input. The table-driven tests walk kVariants and use the
 * position in it to choose the expected column, so the order of that table and of the columns must
 * agree. Decoding is expected to be strict: one text is accepted by an encoding only in its exact
 * form.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace varlo::base64 {
namespace {

// The name labels failure messages. The encoding is held by reference and must outlive the table.
struct Variant {
  const char* name;
  const Encoding& enc;
};
// KnownVectors and StrictDecodingRefuses index this in step with their own arrays; reordering it
// means reordering those too.
const Variant kVariants[] = {{"Std", Std}, {"RawStd", RawStd}, {"URL", URL}, {"RawURL", RawURL}};

// The bytes fb ff bf split into the six-bit groups 62, 63, 62, 63, the two values where the
// alphabets differ, hence "+/+/" against "-_-_". The last case needs an explicit length, because
// its first byte is a null that would otherwise end the text.
TEST(Base64, KnownVectors) {
  // RFC 4648 test vectors, plus bytes that differ between the two alphabets.
  struct Case {
    std::string_view data, std, rawStd, url, rawURL;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {std::string_view("\x00\x10\x83", 3), "ABCD", "ABCD", "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.std));
    std::string_view texts[] = {c.std, c.rawStd, c.url, c.rawURL};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(kVariants[k].name);
      EXPECT_EQ(kVariants[k].enc.encode(c.data), texts[k]);
      auto back = kVariants[k].enc.decode(texts[k]);
      // Stops here on failure, since the next line reads the decoded value.
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, c.data);
    }
  }
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
  std::string data;
  for (int n = 0; n < 300; ++n) {
    for (const auto& v : kVariants) {
      auto back = v.enc.decode(v.enc.encode(data));
      ASSERT_TRUE(back) << v.name << " " << n;
      ASSERT_EQ(*back, data) << v.name << " " << n;
    }
    // The data grows by one byte per pass, so lengths 0 to 299 cover each remainder modulo 3. As 7
    // is odd, the first 256 bytes added take all 256 values.
    data += static_cast<char>(n * 7 + 3);
  }
}

// "Zh==" shows the trailing-bit rule: h is 33, binary 100001, and its low four bits belong to no
// byte, so they must be zero. "Zg==" passes because g is 32, binary 100000.
TEST(Base64, StrictDecodingRefuses) {
  // Each text is refused by the listed decoders.
  struct Case {
    std::string_view text;
    bool std, rawStd, url, rawURL;  // true: must fail
  } cases[] = {
      {"Zg", true, false, true, false},    // padding missing
      {"Zg==", false, true, false, true},  // padding in an unpadded encoding
      {"Zm8=", false, true, false, true},
      {"Zh==", true, true, true, true},  // non-zero trailing bits
      {"Zm9=", true, true, true, true},
      {"Zh", true, true, true, true},
      {"Z", true, true, true, true},  // length mod 4 == 1
      {"Zm9vY", true, true, true, true},
      {"Zm9vY===", true, true, true, true},
      {"Z===", true, true, true, true},
      {"====", true, true, true, true},
      {"Zg=A", true, true, true, true},      // padding in the middle
      {"Zg==Zm8=", true, true, true, true},  // padding then data
      {"Zg=", true, true, true, true},       // half padding
      {"Zm9v\n", true, true, true, true},    // white space
      {"Zm 9v", true, true, true, true},
      {" Zm9v", true, true, true, true},
      {"+/+/", false, false, true, true},  // standard alphabet given to URL
      {"-_-_", true, true, false, false},  // URL alphabet given to standard
      {"Zm9v*A==", true, true, true, true},
      {std::string_view("Zm\0v", 4), true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    bool mustFail[] = {c.std, c.rawStd, c.url, c.rawURL};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(kVariants[k].name);
      auto r = kVariants[k].enc.decode(c.text);
      // Works both ways: a text wrongly accepted fails the test, and so does one wrongly refused.
      EXPECT_EQ(!r.has_value(), mustFail[k]);
      if (!r) {
        EXPECT_TRUE(isError(r.error(), ErrInvalid));
      }
    }
  }
}

TEST(Base64, ErrorNamesTheOffendingByte) {
  auto r = Std.decode("Zm9v*A==");
  ASSERT_FALSE(r);
  // The position counts from zero: "Zm9v" fills bytes 0 to 3, and the star is byte 4.
  EXPECT_EQ(r.error().message(), "base64 invalide à l'octet 4");
}

}  // namespace
}  // namespace varlo::base64
