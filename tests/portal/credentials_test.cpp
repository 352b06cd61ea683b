// The portal's secrets: one-time codes against the RFC 4226 and RFC 6238 vectors,
// drift and single use, password hashes, and file tokens checked by the file
// server's own verifier.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "filetoken/filetoken.h"
#include "portal/credentials.h"

namespace varlo::portal {
namespace {

// The secret is 20 bytes long, a fact the Base32 test below relies on as well.
const std::string kRfcKey = "12345678901234567890";  // the RFCs' SHA-1 secret

TEST(Hotp, Rfc4226Vectors) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  // The array index is the HOTP counter, and streaming it names the vector that failed.
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(hotp(kRfcKey, i), want[i]) << i;
}

TEST(Totp, Rfc6238Sha1Vectors) {
  struct {
    std::int64_t t;
    const char* code;
  } cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (auto c : cases) {
    // The time is divided into 30-second steps and the step is the HOTP counter. 59 s falls in
    // step 1, so its last six digits, 287082, equal the second vector of the HOTP test.
    EXPECT_EQ(totpCode(kRfcKey, c.t, 8), c.code) << c.t;
    // Six digits are the last six of the same value.
    EXPECT_EQ(totpCode(kRfcKey, c.t), std::string(c.code).substr(2)) << c.t;
  }
}

TEST(Totp, OneStepOfDriftEachWayAndEachCodeOnce) {
  // 37037037 * 30 is 1111111110, so this time is one second into its step and moving by 30 s
  // changes the step by exactly one.
  const std::int64_t now = 1111111111;  // step 37037037
  const std::int64_t step = now / kTotpStep;
  struct {
    std::int64_t codeTime;
    // The step the code belongs to, which may differ from the current one; nullopt is a refusal.
    std::optional<std::int64_t> match;
  } cases[] = {{now, step},
               {now - 30, step - 1},
               {now + 30, step + 1},
               {now - 60, std::nullopt},
               {now + 60, std::nullopt}};
  for (auto c : cases) {
    // The last argument is the last step already used; -1 is below every real step, so drift alone
    // decides here.
    EXPECT_EQ(totpMatch(kRfcKey, totpCode(kRfcKey, c.codeTime), now, -1), c.match) << c.codeTime;
  }
  std::string code = totpCode(kRfcKey, now);
  // Once a step is used, its code and older ones are refused; a newer one still works.
  EXPECT_EQ(totpMatch(kRfcKey, code, now, step), std::nullopt);
  // This code is within the allowed drift, so what refuses it is that its step, step - 1, is older
  // than the used one.
  EXPECT_EQ(totpMatch(kRfcKey, totpCode(kRfcKey, now - 30), now, step), std::nullopt);
  EXPECT_EQ(totpMatch(kRfcKey, totpCode(kRfcKey, now + 30), now, step), step + 1);
  // Empty, one digit short, one digit too long, and the right length without digits.
  for (const char* bad : {"", "12345", "1234567", "abcdef"}) {
    EXPECT_EQ(totpMatch(kRfcKey, bad, now, -1), std::nullopt) << bad;
  }
}

TEST(Base32, RoundTripsAndReadsEitherCase) {
  // 20 bytes are 160 bits, exactly 32 characters of five bits, so this vector leaves no partial
  // group.
  EXPECT_EQ(base32Encode(kRfcKey), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(base32Decode("gezdgnbvgy3tqojqgezdgnbvgy3tqojq"), kRfcKey);
  // Base32 turns five bytes into eight characters, so lengths 0 to 11 go through each remainder
  // modulo 5 at least twice, the empty input included.
  for (std::size_t n = 0; n < 12; ++n) {
    std::string bytes(n, '\xa5');
    EXPECT_EQ(base32Decode(base32Encode(bytes)), bytes) << n;
  }
  // The Base32 alphabet is A to Z and 2 to 7, so the digit 1 makes the text invalid.
  EXPECT_FALSE(base32Decode("GEZ1"));
}

TEST(Otpauth, NamesTheAccountAndTheSecret) {
  // The space is percent-encoded while the @ stays as it is. The digits and period must agree with
  // totpCode, or authenticator apps would show codes the portal refuses.
  EXPECT_EQ(otpauthUri("a b@x.fr", "ABC"),
            "otpauth://totp/Varlo:a%20b@x.fr?secret=ABC&issuer=Varlo&algorithm=SHA1&digits=6"
            "&period=30");
}

TEST(Password, HashIsSaltedAndChecked) {
  ScryptCost cheap{10, 8, 1};
  auto a = hashPassword("correct horse", cheap);
  auto b = hashPassword("correct horse", cheap);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh salt each time
  EXPECT_EQ(a->find("correct"), std::string::npos);
  // The check is given neither salt nor cost, so it has to read both from the stored text.
  EXPECT_TRUE(checkPassword("correct horse", *a));
  EXPECT_FALSE(checkPassword("correct horsf", *a));
  EXPECT_FALSE(checkPassword("", *a));
  // Damaged records must fail the check like a wrong password: empty, a field missing, a cost out
  // of range, another scheme, a cost that is not a number.
  for (const char* stored : {"", "scrypt$10$8$1$AAAA", "scrypt$99$8$1$AAAA$AAAA",
                             "bcrypt$10$8$1$AAAA$AAAA", "scrypt$x$8$1$AAAA$AAAA"}) {
    EXPECT_FALSE(checkPassword("correct horse", stored)) << stored;
  }
}

TEST(SecretBox, SealsUnderItsKeyAndLabel) {
  SecretBox box(std::string(32, 'k'));
  auto sealed = box.seal("rustdesk-password", "mot de passe");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("v1."));
  EXPECT_EQ(sealed->find("mot de passe"), std::string::npos);
  EXPECT_NE(*box.seal("rustdesk-password", "mot de passe"), *sealed);  // a fresh nonce
  EXPECT_EQ(box.unseal("rustdesk-password", *sealed), "mot de passe");
  // Empty text stays empty both ways and gets no v1. prefix.
  EXPECT_EQ(box.seal("x", ""), "");
  EXPECT_EQ(box.unseal("x", ""), "");
  std::string tampered = *sealed;
  // Index 10 lies past the three-character prefix. Choosing between A and B makes sure the
  // character really changes, whatever it was.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.unseal("rustdesk-password", tampered));
  EXPECT_FALSE(box.unseal("device-secret", *sealed));  // moved to another kind of field
  EXPECT_FALSE(SecretBox(std::string(32, 'j')).unseal("rustdesk-password", *sealed));
  // Text without the sealed form is refused, not handed back as if it were the value.
  EXPECT_FALSE(box.unseal("rustdesk-password", "mot de passe"));
}

TEST(FileKey, TokensVerifyWithTheFileServersVerifier) {
  auto key = FileKey::fromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(key);
  auto pub = base64::Std.decode((*key)->publicKeyBase64());
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 32u);
  filetoken::Claims c;
  c.IP = "100.64.0.2";
  c.User = "alice@example.fr";
  c.Machine = "PC 2";
  c.Roots = {{"Docs", "/srv/docs", true}};
  auto now = std::chrono::system_clock::now();
  // Exp is in whole seconds, rounded down, so 61 s later is past it whatever fraction of a second
  // now holds.
  c.Exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 60;
  auto token = (*key)->token(c);
  ASSERT_TRUE(token);
  auto bytes = crypto::asBytes(*pub);
  auto got = filetoken::Verify(bytes, *token, now);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c);
  // The signature is still good here, so the answer must be expired and not invalid; callers can
  // tell the two apart.
  EXPECT_TRUE(filetoken::Verify(bytes, *token, now + std::chrono::seconds(61))
                  .error()
                  .is(filetoken::ErrExpired));
  // A different seed gives a different key pair. The token has not expired at this time, so the
  // signature alone causes the refusal.
  auto other = FileKey::fromSeed(std::string(32, '\x08'));
  ASSERT_TRUE(other);
  EXPECT_TRUE(filetoken::Verify(crypto::asBytes(*base64::Std.decode((*other)->publicKeyBase64())),
                                *token, now)
                  .error()
                  .is(filetoken::ErrInvalid));
  EXPECT_FALSE(FileKey::fromSeed("short"));
}

}  // namespace
}  // namespace varlo::portal
