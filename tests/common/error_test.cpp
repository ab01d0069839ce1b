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

// A network cause is found through any depth of wrapping, and it is no kind: an unreachable
// website is never taken for a disconnected computer, nor the other way round.
TEST(WrapError, KeepsTheNetworkCauseFindableApartFromTheKind) {
  const Error refused = makeNetworkError("Get \"u\": no", NetworkCause::CouldNotConnect);
  const Error twice = wrapError("poll (%w) failed", wrapError("website poll failed: %w", refused));
  EXPECT_EQ(networkCause(twice), NetworkCause::CouldNotConnect);
  EXPECT_FALSE(hasKind(twice, ErrorKind::Revoked));
  EXPECT_EQ(errorText(twice), "poll (website poll failed: Get \"u\": no) failed");

  const Error revoked = wrapError("x: %w", makeError("gone", ErrorKind::Revoked));
  EXPECT_EQ(networkCause(revoked), NetworkCause::None);
  EXPECT_TRUE(hasKind(revoked, ErrorKind::Revoked));

  // The outermost cause that is set is the one found.
  Error outer = wrapError("reading: %w", makeNetworkError("late", NetworkCause::TimedOut));
  outer.Network = NetworkCause::Partial;
  EXPECT_EQ(networkCause(outer), NetworkCause::Partial);
}

// The probe's own cause is found through wrapping as the network cause is, and the two stay
// apart: an answer cut at its cap has both.
TEST(WrapError, KeepsTheProbeCauseFindableApartFromTheNetworkCause) {
  const Error refused = makeProbeError("refusing to contact x", ProbeCause::OutsideShop);
  const Error twice = wrapError("probe (%w)", wrapError("checking: %w", refused));
  EXPECT_EQ(probeCause(twice), ProbeCause::OutsideShop);
  EXPECT_EQ(networkCause(twice), NetworkCause::None);
  EXPECT_FALSE(hasKind(twice, ErrorKind::Revoked));

  EXPECT_EQ(probeCause(makeNetworkError("late", NetworkCause::TimedOut)), ProbeCause::None);
  EXPECT_EQ(probeCause(wrapError("x: %w", makeError("plain"))), ProbeCause::None);

  Error cut = makeProbeError("not JSON", ProbeCause::UnexpectedAnswer);
  cut.Network = NetworkCause::TooLarge;
  const Error wrapped = wrapError("x: %w", cut);
  EXPECT_EQ(probeCause(wrapped), ProbeCause::UnexpectedAnswer);
  EXPECT_EQ(networkCause(wrapped), NetworkCause::TooLarge);
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = makeError("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errorText(bad.error()), "nope");
}
