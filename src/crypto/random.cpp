#include "crypto/random.h"

#include <cstring>

namespace varlo::crypto {

namespace {

// Each draw is rejected with probability below 1/2, so 256 rejections in a row
// only happen with a broken source.
constexpr int kMaxDraws = 256;

}  // namespace

Result<std::vector<std::uint8_t>> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto r = randomBytes(std::span<std::uint8_t>(out));
  if (!r) return fail(r.error());
  return out;
}

Result<std::uint64_t> randomBelow(std::uint64_t n) {
  if (n == 0) return fail(Error("randomBelow : la borne doit être positive"));
  // (2^64 - n) mod n == 2^64 mod n, computed without 128-bit arithmetic.
  const std::uint64_t rejectBelow = (0 - n) % n;
  for (int i = 0; i < kMaxDraws; ++i) {
    std::uint8_t buf[sizeof(std::uint64_t)];
    auto r = randomBytes(std::span<std::uint8_t>(buf));
    if (!r) return fail(r.error());
    std::uint64_t x;
    std::memcpy(&x, buf, sizeof x);
    if (x >= rejectBelow) return x % n;
  }
  return fail(Error("source aléatoire défaillante : trop de tirages rejetés"));
}

}  // namespace varlo::crypto
