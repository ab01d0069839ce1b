#include "common/error.h"

#include <gtest/gtest.h>

TEST(WrapError, PutsTheCauseInPlaceAndKeepsItsKind) {
  const Error cause = makeError("dial tcp: connection refused", ErrorKind::Network);
  const Error wrapped = wrapError("Could not reach the website: %w", cause);
  EXPECT_EQ(errorText(wrapped), "Could not reach the website: dial tcp: connection refused");
  EXPECT_TRUE(hasKind(wrapped, ErrorKind::Network));
  EXPECT_FALSE(hasKind(wrapped, ErrorKind::Revoked));

  const Error twice = wrapError("poll (%w) failed", wrapped);
  EXPECT_EQ(errorText(twice), "poll (Could not reach the website: dial tcp: connection refused) failed");
  EXPECT_TRUE(hasKind(twice, ErrorKind::Network));

  EXPECT_EQ(errorText(wrapError("loading pairing", cause)), "loading pairing: dial tcp: connection refused");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = makeError("nope", ErrorKind::Invalid);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(hasKind(bad.error(), ErrorKind::Invalid));
}
