// Cryptographically secure random values, from the system's random source through
// the crypto library: passwords, job IDs, one-time keys, multipart boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace varlo::crypto {

// Fills `out` with random bytes; fails when the random source is not available.
[[nodiscard]] Result<void> randomBytes(std::span<std::uint8_t> out);
[[nodiscard]] Result<std::vector<std::uint8_t>> randomBytes(std::size_t n);

// A uniformly distributed integer in [0, n), for n >= 1 (n = 0 fails).
//
// Rejection sampling: a random 64-bit value x is kept only when it is not in the
// lowest (2^64 mod n) values, so the kept range holds a whole number of copies of
// [0, n) and x mod n has no bias toward small results. Fewer than half of the draws
// are rejected for any n, so the loop ends almost at once; it is still bounded, and
// a random source that keeps giving rejected values is reported as a failure.
[[nodiscard]] Result<std::uint64_t> randomBelow(std::uint64_t n);

}  // namespace varlo::crypto
