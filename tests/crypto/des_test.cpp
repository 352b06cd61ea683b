#include "crypto/des.h"

#include <gtest/gtest.h>

#include "crypto/bytes.h"

namespace varlo::crypto {
namespace {

template <typename Array>
Array fromHexArray(std::string_view text) {
  Array out{};
  auto bytes = fromHex(text);
  EXPECT_TRUE(bytes && bytes->size() == out.size()) << text;
  if (bytes && bytes->size() == out.size()) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

struct DesCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

TEST(Des, EncryptsPublishedVectors) {
  const DesCase cases[] = {
      // The worked example of the DES standard's common textbook walk-through.
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      // Same key with every parity bit flipped: DES ignores parity.
      {"123556789ABDDEF0", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      // A weak key (all subkeys equal) is still a DES key for this purpose.
      {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto out = desEncryptBlock(fromHexArray<DesKey>(c.key), fromHexArray<DesBlock>(c.plain));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, fromHexArray<DesBlock>(c.cipher));
  }
}

}  // namespace
}  // namespace varlo::crypto
