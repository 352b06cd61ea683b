/*
 * Checks the verification of signed file tokens, which have the form payload, dot, signature, both
 * parts in unpadded URL-safe base64. A TokenSigner plays the portal: it signs JSON payloads with
 * an Ed25519 key, and its public key is handed to the code under test along with a fixed time. The
 * same table of cases runs through the stateless Verify and through a Verifier, which remembers
 * tokens it has accepted, so that both must give the same answers. The remaining Verifier tests
 * cover that memory: it must respect expiry, belong to a single key and stay within its capacity.
 */
#include "filetoken/filetoken.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/bytes.h"
#include "support/file_tokens.h"

namespace varlo::filetoken {
namespace {

using std::chrono::seconds;

// The portal's side: an Ed25519 key that signs tokens.
using Signer = testsupport::TokenSigner;

std::vector<std::uint8_t> hex(std::string_view text) {
  auto r = crypto::fromHex(text);
  EXPECT_TRUE(r);
  // Text that is not hexadecimal fails the test and gives an empty vector, so a result without a
  // value is not dereferenced.
  return r ? *r : std::vector<std::uint8_t>{};
}

// The 999 ms put the clock almost a full second past kNowSec. A token whose exp equals kNowSec is
// still accepted, which holds only if the time is compared in whole seconds.
const SysTime kNow = SysTime(seconds(1'800'000'000)) + std::chrono::milliseconds(999);
constexpr std::int64_t kNowSec = 1'800'000'000;

// RFC 8032, section 7.1, TEST 1 and TEST 2.
struct RfcVector {
  // All four fields are hexadecimal. The first vector signs an empty message, the second the
  // single byte 0x72.
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};
const RfcVector kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

// Tokens signed with the RFC's keys verify under the RFC's public keys: the test's
// signer is the RFC's, so the verification agrees with RFC 8032 end to end.
TEST(Verify, TokensOfRfc8032Keys) {
  for (const auto& v : kRfc) {
    SCOPED_TRACE(v.publicKey);
    Signer s(hex(v.seed));
    ASSERT_EQ(s.publicKey(), hex(v.publicKey));
    auto msg = hex(v.message);
    // Ed25519 signatures are deterministic, so the result can be compared byte for byte with the
    // published one.
    ASSERT_EQ(s.sign(std::string(msg.begin(), msg.end())), [&] {
      auto b = hex(v.signature);
      return std::string(b.begin(), b.end());
    }());

    // The expiry equals kNowSec, the last second in which the token is still good.
    std::string payload = R"({"ip":"100.64.0.7","user":"ana","roots":[],"exp":1800000000})";
    auto claims = Verify(hex(v.publicKey), s.token(payload), kNow);
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ(claims->IP, "100.64.0.7");

    // The RFC's own message and signature verify as a signature but are no claims.
    auto raw = Verify(hex(v.publicKey),
                      base64::RawURL.encode(std::string(msg.begin(), msg.end())) + "." +
                          base64::RawURL.encode([&] {
                            auto b = hex(v.signature);
                            return std::string(b.begin(), b.end());
                          }()),
                      kNow);
    ASSERT_FALSE(raw);
    // The signature covers the decoded payload, so it matches here. What fails is the reading of
    // the claims: the payloads are an empty text and the single letter "r", and neither is JSON.
    EXPECT_TRUE(isError(raw.error(), ErrInvalid));
  }
}

TEST(Verify, ReturnsTheSignedClaims) {
  Signer s;
  Claims want;
  want.IP = "100.64.3.9";
  want.User = "léa@example.fr";
  want.Machine = "PC-ACCUEIL";
  want.Roots = {{"Docs", "/srv/docs", true}, {"Photos", "/srv/photos", false}};
  want.Exp = kNowSec + 3600;
  std::string payload = json::encode(want);
  // Fixes the exact wire form: the order of the keys, the accented letter as plain UTF-8, and no
  // "write" key for the root where it is false. The comparison after verification shows that the
  // absent key reads back as false.
  EXPECT_EQ(payload, R"({"ip":"100.64.3.9","user":"léa@example.fr","machine":"PC-ACCUEIL","roots":)"
                     R"([{"name":"Docs","path":"/srv/docs","write":true},{"name":"Photos",)"
                     R"("path":"/srv/photos"}],"exp":1800003600})");
  auto got = Verify(s.publicKey(), s.token(payload), kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

// invalid and expired stand for the shared errors ErrInvalid and ErrExpired; unknownKey is a
// separate error that matches neither.
enum class Want { ok, invalid, expired, unknownKey };

struct Case {
  const char* name;
  std::string token;
  Want want;
  std::vector<std::uint8_t> key = {};  // empty: the signer's
  // Needed because an empty key field already means the signer's key, so a row has no other way to
  // ask for a truly empty one.
  bool emptyKey = false;
};

TEST(Verify, EdgeCases) {
  Signer s, other;
  auto valid = [&](std::int64_t exp) {
    return s.token(R"({"ip":"100.64.0.1","user":"u","roots":[],"exp":)" + std::to_string(exp) +
                   "}");
  };
  // Expires one second after kNowSec. It is still good at kNow, so the rows that damage a token
  // built from it can fail only on its form or its signature.
  std::string payload = R"({"ip":"100.64.0.1","user":"u","roots":[],"exp":1800000001})";
  std::string p64 = base64::RawURL.encode(payload);
  std::string sig64 = base64::RawURL.encode(s.sign(payload));
  // One byte short of the 64 bytes of an Ed25519 signature.
  std::string shortSig = base64::RawURL.encode(s.sign(payload).substr(0, 63));
  // The padding is certain to appear: 64 signature bytes leave one over after groups of three,
  // which encodes with two equals signs.
  std::string padded = base64::URL.encode(payload) + "." + base64::URL.encode(s.sign(payload));
  // The same bytes in the standard alphabet, when that alphabet differs at all.
  std::string stdAlpha =
      base64::RawStd.encode(payload) + "." + base64::RawStd.encode(s.sign(payload));
  // The two alphabets differ only in two characters, and the key is random. In a run where neither
  // character occurs, both texts are the same valid token, and expecting a refusal would be wrong.
  bool stdDiffers = stdAlpha != p64 + "." + sig64;

  // Several rows fix the order of the checks. The key comes first, so an empty token without a key
  // reports the unknown key. The signature comes before the expiry, so a token that is both
  // expired and signed by another key is invalid, not expired.
  std::vector<Case> cases = {
      {"valid", valid(kNowSec + 60), Want::ok},
      {"exp equal to the current second", valid(kNowSec), Want::ok},
      {"exp one second earlier", valid(kNowSec - 1), Want::expired},
      {"no key, empty token", "", Want::unknownKey, {}, true},
      {"no key, valid token", valid(kNowSec + 60), Want::unknownKey, {}, true},
      {"31-byte key", valid(kNowSec + 60), Want::unknownKey, std::vector<std::uint8_t>(31, 1)},
      {"33-byte key", valid(kNowSec + 60), Want::unknownKey, std::vector<std::uint8_t>(33, 1)},
      {"no dot", p64 + sig64, Want::invalid},
      {"empty token", "", Want::invalid},
      {"second dot", p64 + "." + sig64 + ".x", Want::invalid},
      {"second dot, empty", p64 + "." + sig64 + ".", Want::invalid},
      {"padded parts", padded, Want::invalid},
      {"63-byte signature", p64 + "." + shortSig, Want::invalid},
      {"signature of other bytes", p64 + "." + base64::RawURL.encode(s.sign(payload + " ")),
       Want::invalid},
      {"other key, expired too", other.token(R"({"ip":"x","exp":1})"), Want::invalid},
      {"signed non-JSON", s.token("not json"), Want::invalid},
      {"signed JSON array", s.token("[1,2]"), Want::invalid},
      {"exp as a string", s.token(R"({"ip":"a","exp":"1900000000"})"), Want::invalid},
      {"exp as a fraction", s.token(R"({"ip":"a","exp":1900000000.5})"), Want::invalid},
      {"roots not a list", s.token(R"({"ip":"a","roots":{},"exp":1900000000})"), Want::invalid},
      {"trailing data", s.token(R"({"exp":1900000000} x)"), Want::invalid},
      {"no exp reads as 0", s.token(R"({"ip":"a","roots":[]})"), Want::expired},
      {"extra keys ignored", s.token(R"({"ip":"a","what":[1,{}],"exp":1900000000})"), Want::ok},
      {"missing roots", s.token(R"({"ip":"a","exp":1900000000})"), Want::ok},
      {"keys in other case", s.token(R"({"IP":"a","EXP":1900000000})"), Want::ok},
      {"bearer prefix not stripped here", "Bearer " + valid(kNowSec + 60), Want::invalid},
  };
  if (stdDiffers) cases.push_back({"standard alphabet", stdAlpha, Want::invalid});

  // Verify, and a Verifier asked twice (the second answer may come from its memory),
  // give the same answers.
  Verifier verifier;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.emptyKey ? std::vector<std::uint8_t>{} : c.key.empty() ? s.publicKey() : c.key;
    // Pass 0 calls Verify; passes 1 and 2 ask the Verifier, which is shared by all rows and so
    // also goes through the key changes between them.
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      auto r = pass == 0 ? Verify(key, c.token, kNow) : verifier.verify(key, c.token, kNow);
      switch (c.want) {
        case Want::ok:
          EXPECT_TRUE(r) << r.error().message();
          break;
        case Want::invalid:
          ASSERT_FALSE(r);
          // sameAs is stricter than comparing texts: the returned error has to be ErrInvalid
          // itself.
          EXPECT_TRUE(r.error().sameAs(ErrInvalid)) << r.error().message();
          EXPECT_EQ(r.error().message(), "jeton invalide");
          break;
        case Want::expired:
          ASSERT_FALSE(r);
          EXPECT_TRUE(r.error().sameAs(ErrExpired)) << r.error().message();
          EXPECT_EQ(r.error().message(), "jeton expiré");
          break;
        case Want::unknownKey:
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), "clé du portail inconnue");
          // A missing or malformed portal key is not the token's fault, so the error must not
          // match either token error and a caller can tell them apart.
          EXPECT_FALSE(isError(r.error(), ErrInvalid));
          EXPECT_FALSE(isError(r.error(), ErrExpired));
          break;
      }
    }
  }
}

// A kept token still expires: its expiry is compared with each call's time.
TEST(Verifier, KeptTokensExpire) {
  Signer s;
  Verifier v;
  std::string token =
      s.token(R"({"ip":"a","roots":[],"exp":)" + std::to_string(kNowSec + 10) + "}");
  ASSERT_TRUE(v.verify(s.publicKey(), token, kNow));
  EXPECT_EQ(v.cached(), 1u);
  // The expiry is kNowSec + 10. At this time the clock reads that second plus 999 ms and the token
  // still passes; one second later it is refused although it is kept.
  EXPECT_TRUE(v.verify(s.publicKey(), token, kNow + seconds(10)));
  auto late = v.verify(s.publicKey(), token, kNow + seconds(11));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().sameAs(ErrExpired)) << late.error().message();
  // An expired token is never kept in the first place.
  std::string old = s.token(R"({"ip":"a","roots":[],"exp":)" + std::to_string(kNowSec - 1) + "}");
  // A separate Verifier, because the first one already holds a token and its count would not show
  // whether the expired one was added.
  Verifier fresh;
  EXPECT_FALSE(fresh.verify(s.publicKey(), old, kNow));
  EXPECT_EQ(fresh.cached(), 0u);
}

// A new key forgets every token the old one verified; tokens that fail are not kept.
TEST(Verifier, KeyChangeForgetsTokens) {
  Signer s, other;
  Verifier v;
  std::string token = s.token(R"({"ip":"a","roots":[],"exp":1900000000})");
  ASSERT_TRUE(v.verify(s.publicKey(), token, kNow));
  EXPECT_EQ(v.cached(), 1u);

  auto underOther = v.verify(other.publicKey(), token, kNow);
  ASSERT_FALSE(underOther);
  EXPECT_TRUE(underOther.error().sameAs(ErrInvalid));
  // The memory belongs to one key. If it outlived a change, tokens accepted under the old key
  // would go on passing under the new one.
  EXPECT_EQ(v.cached(), 0u);
  auto noKey = v.verify({}, token, kNow);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "clé du portail inconnue");
  // A key of the right length that is no point of the curve verifies nothing.
  auto bogus = v.verify(std::vector<std::uint8_t>(32, 0xff), token, kNow);
  ASSERT_FALSE(bogus);
  EXPECT_TRUE(bogus.error().sameAs(ErrInvalid));

  // The memory was emptied on the way, so the token is verified anew under its own key and kept
  // again.
  auto back = v.verify(s.publicKey(), token, kNow);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->IP, "a");
  EXPECT_EQ(v.cached(), 1u);
}

// At most `capacity` tokens are kept, the oldest pushed out first; every token still
// verifies.
TEST(Verifier, KeepsABoundedNumberOfTokens) {
  Signer s;
  Verifier v(3);
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    // Each token names a different user, so a lookup that returned another token's claims would
    // show in the User check.
    tokens.push_back(s.token(R"({"ip":"a","user":"u)" + std::to_string(i) +
                             R"(","roots":[],"exp":1900000000})"));
    auto r = v.verify(s.publicKey(), tokens.back(), kNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->User, "u" + std::to_string(i));
    EXPECT_LE(v.cached(), 3u);
  }
  EXPECT_EQ(v.cached(), 3u);
  // With room for three, the first round leaves tokens 2, 3 and 4. Asking for 0 pushes out 2,
  // asking for 1 pushes out 3, and so on, so each call of this round misses the memory and must
  // still succeed through a full verification.
  for (int i = 0; i < 5; ++i) {
    auto r = v.verify(s.publicKey(), tokens[i], kNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->User, "u" + std::to_string(i));
  }
  EXPECT_EQ(v.cached(), 3u);
}

TEST(Verify, UnknownKeyIsAFreshErrorEachTime) {
  auto a = Verify({}, "x", kNow);
  auto b = Verify({}, "x", kNow);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  // The error is made anew on each call, so code cannot recognise it by comparing it with an
  // earlier one.
  EXPECT_FALSE(a.error().sameAs(b.error()));
}

// Any change of one bit of the token's signature or payload is refused.
TEST(Verify, EveryFlippedBitIsRefused) {
  Signer s;
  std::string payload = R"({"ip":"100.64.0.1","user":"u","roots":[],"exp":1900000000})";
  std::string sig = s.sign(payload);
  for (std::size_t i = 0; i < sig.size() * 8; ++i) {
    std::string bad = sig;
    // Bit i lies in byte i / 8 at position i % 8: bit 13 is bit 5 of byte 1. The change is made
    // before encoding, so the base64 stays well formed and the refusal has to come from the
    // signature check.
    bad[i / 8] = static_cast<char>(bad[i / 8] ^ (1 << (i % 8)));
    auto r = Verify(s.publicKey(),
                    base64::RawURL.encode(payload) + "." + base64::RawURL.encode(bad), kNow);
    ASSERT_FALSE(r) << "signature bit " << i;
    EXPECT_TRUE(isError(r.error(), ErrInvalid));
  }
  for (std::size_t i = 0; i < payload.size() * 8; ++i) {
    std::string bad = payload;
    bad[i / 8] = static_cast<char>(bad[i / 8] ^ (1 << (i % 8)));
    auto r =
        Verify(s.publicKey(), base64::RawURL.encode(bad) + "." + base64::RawURL.encode(sig), kNow);
    ASSERT_FALSE(r) << "payload bit " << i;
    // A flip can leave readable JSON. Bit 3 of the "9" in the expiry turns it into "1", giving
    // 1100000000, which is in the past. The answer must still be invalid and not expired, because
    // unsigned claims are not to be judged.
    EXPECT_TRUE(isError(r.error(), ErrInvalid));
  }
}

}  // namespace
}  // namespace varlo::filetoken
