/*
 * Fills a buffer from OpenSSL's RAND_bytes, turning its failure into an Error.
 */
#include "crypto/random.h"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace varlo::crypto {

Result<void> randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so a larger span is filled in several calls.
    std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      unsigned long code = ERR_get_error();
      // Errors left queued would mislead a later OpenSSL call.
      ERR_clear_error();
      return fail(errorf("source aléatoire indisponible : {}",
                         code != 0 ? ERR_error_string(code, nullptr) : "erreur inconnue"));
    }
    done += chunk;
  }
  return {};
}

}  // namespace varlo::crypto
