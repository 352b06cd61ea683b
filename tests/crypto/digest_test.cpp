/*
 * Checks SHA-256 and MD5 against one table of known digests, first in a single call and then fed
 * in pieces, along with the hex conversion and the constant-time comparison used on their results.
 * The streaming objects are driven through update() and finish(), and must give the same digests
 * as the one-shot functions. The table is built once and also read by position: entry 0 is the
 * empty input and entry 1 is "abc", so new entries belong at the end.
 */
#include "crypto/digest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/bytes.h"

namespace varlo::crypto {
namespace {

// Digests are compared as text, so they must be written in the lowercase that toHex() produces.
struct DigestCase {
  std::string input;
  const char* sha256;
  const char* md5;
};

// Published vectors (FIPS 180-2 examples, RFC 1321 test suite).
const std::vector<DigestCase>& digestCases() {
  static const std::vector<DigestCase> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "8215ef0796a20bcaaae116d3876c664a"},
      {"message digest", "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650",
       "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "7707d6ae4e027c70eea2a935c2296f21"},
  };
  return cases;
}

TEST(Digest, OneShotMatchesPublishedVectors) {
  for (const auto& c : digestCases()) {
    // The trace shows at most 20 characters, so a failure on the million-byte input stays
    // readable.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(toHex(sha256(c.input)), c.sha256);
    EXPECT_EQ(sha256Hex(c.input), c.sha256);
    EXPECT_EQ(toHex(md5(c.input)), c.md5);
    EXPECT_EQ(md5Hex(c.input), c.md5);
  }
}

TEST(Digest, StreamingInAnyPiecesEqualsOneShot) {
  for (const auto& c : digestCases()) {
    // Both hashes work on 64-byte blocks: 63, 64 and 65 end a piece just before, on and just after
    // a block boundary.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 4096u}) {
      if (c.input.size() > 100000 && piece < 63) continue;  // keeps the test quick
      SCOPED_TRACE(piece);
      Sha256 s;
      Md5 m;
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        auto part = std::string_view(c.input).substr(at, piece);
        s.update(part);
        m.update(asBytes(part));
      }
      s.update(std::string_view());  // empty pieces change nothing
      EXPECT_EQ(toHex(s.finish()), c.sha256);
      EXPECT_EQ(toHex(m.finish()), c.md5);
    }
  }
}

TEST(Digest, FinishStartsOverAndMovedObjectsKeepTheirState) {
  Sha256 s;
  s.update("ab");
  // The move happens halfway through a message: "ab" has to travel with the object for the later
  // "c" to complete "abc".
  Sha256 moved = std::move(s);
  moved.update("c");
  EXPECT_EQ(toHex(moved.finish()), digestCases()[1].sha256);
  EXPECT_EQ(toHex(moved.finish()), digestCases()[0].sha256);  // nothing fed since
  moved.update("abc");
  EXPECT_EQ(toHex(moved.finish()), digestCases()[1].sha256);
}

TEST(Digest, PjlinkChallengeDigest) {
  // The worked example of the PJLink standard: challenge then password.
  EXPECT_EQ(md5Hex("498e4a67JBMIAProjectorLink"), "5d8409bc1c3fa39749434aa3a5c38682");
}

TEST(Hex, RoundTripAndBadInput) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = toHex(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = fromHex(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);

  auto upper = fromHex("BA7816bF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(toHex(*upper), "ba7816bf");
  EXPECT_TRUE(fromHex("") && fromHex("")->empty());

  // Covers odd lengths, a bad digit in either half of a pair, and the spaces, prefix and sign that
  // lenient number parsers accept.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1"}) {
    SCOPED_TRACE(bad);
    auto r = fromHex(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isError(r.error(), ErrInvalidHex));
  }
}

TEST(Hex, ConstantTimeEquality) {
  auto a = sha256("a");
  auto b = sha256("b");
  EXPECT_TRUE(equalConstantTime(a, a));
  EXPECT_FALSE(equalConstantTime(a, b));
  // The 31 shared bytes are identical, so only the length can make this comparison fail.
  EXPECT_FALSE(equalConstantTime(a, ByteView(a).first(31)));
  EXPECT_TRUE(equalConstantTime(ByteView(), ByteView()));
}

}  // namespace
}  // namespace varlo::crypto
