#include "crypto/random.h"

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::crypto {
namespace {

TEST(Random, BytesAreFilledAndDiffer) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);  // equal with probability 2^-256
  EXPECT_NE(*a, std::vector<std::uint8_t>(32, 0));

  EXPECT_TRUE(randomBytes(0) && randomBytes(0)->empty());
  std::array<std::uint8_t, 1000> big{};
  ASSERT_TRUE(randomBytes(std::span<std::uint8_t>(big)));
  std::set<std::uint8_t> seen(big.begin(), big.end());
  EXPECT_GT(seen.size(), 200u);  // 1000 draws cover nearly all 256 values
}

TEST(Random, BelowStaysInRange) {
  for (std::uint64_t n : {1ull, 2ull, 3ull, 57ull, 1000ull, (1ull << 63) + 1, ~0ull}) {
    SCOPED_TRACE(n);
    for (int i = 0; i < 200; ++i) {
      auto r = randomBelow(n);
      ASSERT_TRUE(r);
      EXPECT_LT(*r, n);
    }
  }
  auto one = randomBelow(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 0u);
  EXPECT_FALSE(randomBelow(0));
}

// Counts of each value of a small range stay near the mean. The bounds are many
// standard deviations wide, so the test fails only on a real bias.
TEST(Random, BelowIsRoughlyUniform) {
  struct Case {
    std::uint64_t n;
    int draws;
  };
  for (auto c : {Case{2, 20000}, Case{3, 30000}, Case{57, 57000}, Case{100, 100000}}) {
    SCOPED_TRACE(c.n);
    std::vector<int> counts(c.n);
    for (int i = 0; i < c.draws; ++i) {
      auto r = randomBelow(c.n);
      ASSERT_TRUE(r);
      ++counts[*r];
    }
    const double mean = double(c.draws) / double(c.n);
    for (std::uint64_t v = 0; v < c.n; ++v) {
      EXPECT_GT(counts[v], mean * 0.8) << "value " << v;
      EXPECT_LT(counts[v], mean * 1.2) << "value " << v;
    }
  }
}

// With n = 3 * 2^62 a plain "x mod n" of a 64-bit x gives the values below 2^62
// twice as often as the others, so 5/8 of the results would fall in the lower half
// of the range; rejection sampling keeps it at one half.
TEST(Random, BelowHasNoModuloBiasForLargeBounds) {
  const std::uint64_t n = (1ull << 63) + (1ull << 62);
  const std::uint64_t half = n / 2;
  int low = 0;
  const int draws = 20000;
  for (int i = 0; i < draws; ++i) {
    auto r = randomBelow(n);
    ASSERT_TRUE(r);
    if (*r < half) ++low;
  }
  // Unbiased: 0.5; plain modulo would give 0.625 here.
  EXPECT_GT(low, draws * 0.46);
  EXPECT_LT(low, draws * 0.54);
}

}  // namespace
}  // namespace varlo::crypto
