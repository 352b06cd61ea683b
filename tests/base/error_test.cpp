/*
 * Checks that an error keeps its text and its identity when wrapped, and that a Result carries
 * either a value or an error. Identity is what isError compares along the chain of causes; the
 * message plays no part in it.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace varlo {
namespace {

const Error ErrSentinel("valeur invalide");

TEST(Error, WrapKeepsTextAndIdentityThroughTheChain) {
  Error inner = wrap("lecture : %w", ErrSentinel);
  // The cause comes first, then the pattern: {} takes the argument and %w the cause's whole
  // message.
  Error outer = wrapf(inner, "téléchargement de {} : %w", "netbird");
  EXPECT_EQ(outer.message(), "téléchargement de netbird : lecture : valeur invalide");
  EXPECT_TRUE(isError(outer, ErrSentinel));
  EXPECT_TRUE(isError(outer, inner));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_TRUE(outer.cause()->sameAs(inner));
}

TEST(Error, SameTextIsNotTheSameError) {
  Error lookalike("valeur invalide");
  EXPECT_FALSE(isError(lookalike, ErrSentinel));
  EXPECT_FALSE(isError(wrap("x : %w", lookalike), ErrSentinel));
  // A copy keeps the identity of its source, unlike a second error built from the same text.
  Error copy = ErrSentinel;
  EXPECT_TRUE(isError(copy, ErrSentinel));
}

// The cause is linked even when its text appears nowhere in the message.
TEST(Error, PatternWithoutPlaceholderStillKeepsCause) {
  Error e = wrap("échec", ErrSentinel);
  EXPECT_EQ(e.message(), "échec");
  EXPECT_TRUE(isError(e, ErrSentinel));
}

TEST(Error, ResultCarriesEitherSide) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail(errorf("impair : {}", v));
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "impair : 3");
  EXPECT_EQ(fmt::format("check: {}", half(3).error()), "check: impair : 3");
}

}  // namespace
}  // namespace varlo
