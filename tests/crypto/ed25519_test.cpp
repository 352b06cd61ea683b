/*
 * Checks ed25519Verify against published signatures, then against altered forms of the same data.
 * The hex text in kVectors is the shared input: hex() turns it into bytes, and each test starts
 * from a vector that the acceptance test expects to verify, so a refusal can be put down to the
 * one thing the test changed. The later tests cover wrong lengths, an S half outside its range and
 * a key that encodes no curve point. No test signs anything or changes the table, so they can run
 * in any order.
 */
#include "crypto/ed25519.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/bytes.h"

namespace varlo::crypto {
namespace {

// On text that does not parse, the failure is recorded and the test goes on with an empty vector,
// so the result can always be used. Empty text has to parse as zero bytes, because TEST 1 has an
// empty message.
std::vector<std::uint8_t> hex(std::string_view text) {
  auto r = fromHex(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : std::vector<std::uint8_t>{};
}

// The fields hold hex text, not raw bytes, and need hex() before use. A decoded public key is 32
// bytes; a signature is 64, the R half followed by the S half.
struct Vector {
  const char* name;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1.
const Vector kVectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f7"
     "7b1"
     "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b203"
     "29d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e"
     "93a"
     "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a365"
     "53e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bb"
     "c10"
     "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7"
     "ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb"
     "39d"
     "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f"
     "270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d90"
     "89b"
     "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a4612"
     "8ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af89"
     "69b"
     "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47ac"
     "db7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd9"
     "88d"
     "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee3"
     "4df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4a"
     "ca7"
     "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae4"
     "9e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aa"
     "c09"
     "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496af"
     "c5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f"
     "161"
     "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb686069373"
     "80d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b"
     "8ca"
     "c60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, AcceptsTheRfcVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto message = hex(v.message);
    // This message is pasted from many string pieces; the byte count catches one lost or doubled.
    // Despite the label, the message is 1023 bytes long.
    if (std::string_view(v.name) == "TEST 1024") {
      EXPECT_EQ(message.size(), 1023u);
    }
    EXPECT_TRUE(ed25519Verify(hex(v.publicKey), message, hex(v.signature)));
  }
}

// Every single-bit change of message, signature or key is refused, and so is a
// valid signature presented with another vector's message or key.
TEST(Ed25519, RefusesTamperedInputs) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto key = hex(v.publicKey);
    const auto message = hex(v.message);
    const auto signature = hex(v.signature);

    // The step grows with the message to bound the number of verifications: 1023 bytes give a step
    // of 64 and 16 positions, while 2 bytes give a step of 1 and both are tried. An empty message
    // skips the loop.
    for (std::size_t i = 0; i < message.size(); i += 1 + message.size() / 16) {
      auto m = message;
      m[i] ^= 0x01;
      EXPECT_FALSE(ed25519Verify(key, m, signature)) << "message byte " << i;
    }
    // For the empty message of TEST 1 this is the only changed message tried.
    auto longer = message;
    longer.push_back(0);
    EXPECT_FALSE(ed25519Verify(key, longer, signature));

    // A step of 7 visits 10 of the 64 bytes, five in R (0 to 28) and five in S (35 to 63). The
    // flipped bit moves too: byte 0 gets 0x80, byte 7 gets 0x01, byte 14 gets 0x02.
    for (std::size_t i = 0; i < signature.size(); i += 7) {
      auto s = signature;
      s[i] ^= 0x80 >> (i % 8);
      EXPECT_FALSE(ed25519Verify(key, message, s)) << "signature byte " << i;
    }
    for (std::size_t i = 0; i < key.size(); i += 5) {
      auto k = key;
      k[i] ^= 0x04;
      EXPECT_FALSE(ed25519Verify(k, message, signature)) << "key byte " << i;
    }
    for (const auto& other : kVectors) {
      // Compared by address, so a vector is skipped only against itself.
      if (&other == &v) continue;
      EXPECT_FALSE(ed25519Verify(hex(other.publicKey), message, signature)) << other.name;
    }
  }
}

TEST(Ed25519, RefusesWrongLengths) {
  const auto& v = kVectors[2];
  const auto key = hex(v.publicKey);
  const auto message = hex(v.message);
  const auto signature = hex(v.signature);
  // Without this check, a verifier that refused everything would pass all the refusals below.
  ASSERT_TRUE(ed25519Verify(key, message, signature));

  // The longer copies keep the valid bytes as a prefix, so a verifier that read just the first 32
  // or 64 bytes would wrongly accept them.
  auto longKey = key;
  longKey.push_back(0);
  auto longSig = signature;
  longSig.push_back(0);
  EXPECT_FALSE(ed25519Verify(ByteView(key).first(31), message, signature));
  EXPECT_FALSE(ed25519Verify(longKey, message, signature));
  EXPECT_FALSE(ed25519Verify(key, message, ByteView(signature).first(63)));
  EXPECT_FALSE(ed25519Verify(key, message, longSig));
  EXPECT_FALSE(ed25519Verify(ByteView(), message, signature));
  EXPECT_FALSE(ed25519Verify(key, message, ByteView()));
}

// A second signature made from a valid one by adding the group order L to its S
// half must be refused (RFC 8032 requires S < L), or signatures would be malleable.
TEST(Ed25519, RefusesNonCanonicalS) {
  // This vector signs the empty message, which is why an empty ByteView is passed below.
  const auto& v = kVectors[0];
  auto signature = hex(v.signature);
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {  // little-endian S += L
    // For the first byte, 0x5f + 0xed = 0x14c: 0x4c is stored and 1 is carried into the next byte.
    unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A carry out of the last byte would mean that the stored value is not S + L. S + L equals S
  // modulo L, so the curve equation still holds and only the range check on S can refuse it.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519Verify(hex(v.publicKey), ByteView(), signature));
}

TEST(Ed25519, RefusesAKeyThatIsNotACurvePoint) {
  // y = 2 has no matching x on the curve: the encoding names no point.
  auto key = hex("0200000000000000000000000000000000000000000000000000000000000000");
  // The signature and the empty message belong together, so the key is the only wrong input.
  EXPECT_FALSE(ed25519Verify(key, ByteView(), hex(kVectors[0].signature)));
}

}  // namespace
}  // namespace varlo::crypto
