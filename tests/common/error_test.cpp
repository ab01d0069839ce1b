#include "common/error.h"

#include <gtest/gtest.h>

TEST(WrapError, PutsTheCauseInPlaceAndKeepsItsKind) {
  const Error cause = makeError("gone", ErrorKind::Revoked);
  const Error wrapped = wrapError("website poll failed: %w", cause);
  EXPECT_EQ(errorText(wrapped), "website poll failed: gone");
  EXPECT_TRUE(hasKind(wrapped, ErrorKind::Revoked));
  EXPECT_FALSE(hasKind(wrapError("x: %w", makeError("refused")), ErrorKind::Revoked));

  const Error twice = wrapError("poll (%w) failed", wrapped);
  EXPECT_EQ(errorText(twice), "poll (website poll failed: gone) failed");
  EXPECT_TRUE(hasKind(twice, ErrorKind::Revoked));

  EXPECT_EQ(errorText(wrapError("loading pairing", cause)), "loading pairing: gone");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = makeError("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errorText(bad.error()), "nope");
}
