/*
 * Compares byte strings through OpenSSL's CRYPTO_memcmp.
 */
#include "crypto/bytes.h"

#include <openssl/crypto.h>

namespace varlo::crypto {

bool equalConstantTime(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null, so CRYPTO_memcmp is skipped.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varlo::crypto
