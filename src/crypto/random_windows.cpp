/*
 * Fills a buffer from the Windows system generator, reporting a failed NTSTATUS in hexadecimal.
 */
#include "crypto/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace varlo::crypto {

Result<void> randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The length parameter is a ULONG, so a longer span takes several calls.
    std::size_t chunk = std::min<std::size_t>(out.size() - done, ULONG_MAX);
    // The system-preferred flag requires the null algorithm handle.
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(chunk),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return fail(errorf("source aléatoire indisponible : code 0x{:08x}",
                         static_cast<std::uint32_t>(status)));
    }
    done += chunk;
  }
  return {};
}

}  // namespace varlo::crypto
