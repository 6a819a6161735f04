/*
 * Checks SaturatingAdd against a table of ordinary sums, sums that end just inside the clock's
 * range and sums that would pass either end of it.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(SaturatingAddTest, HoldsAtTheClocksLimitsInsteadOfWrapping) {
  using TP = std::chrono::steady_clock::time_point;
  using D = TP::duration;
  const TP now = std::chrono::steady_clock::now();
  // now + D::min() fits because now isn't before the epoch; one second before it, the same span
  // passes the lower end.
  const struct {
    TP t;
    D d;
    TP want;
  } cases[] = {
      {now, 5s, now + 5s},
      {now, -5s, now - 5s},
      {now, D::zero(), now},
      {now, D::max(), TP::max()},
      {TP() - 1s, D::min(), TP::min()},
      {now, D::min(), now + D::min()},
      {TP::max() - 1s, 2s, TP::max()},
      {TP::max() - 2s, 1s, TP::max() - 1s},
      {TP::min() + 1s, -2s, TP::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.t, c.d), c.want)
        << c.t.time_since_epoch().count() << " + " << c.d.count();
  }
}

}  // namespace
}  // namespace kelvo
