/*
 * Runs ParseDuration and FormatDuration through tables: accepted text with its span, rejected text
 * with its exact error, and spans with the text they must produce. The formatting test also parses
 * its own output, which ties the two functions together. Several rows sit at the ends of the
 * int64_t range, where a limit off by one would show.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, ParsesDurationText) {
  struct Case {
    std::string text;
    Duration want;
  };
  // Digits finer than a nanosecond are cut, not rounded: "0.0000000001s" is 0.1 ns and reads as 0.
  // 2562047h is the largest whole number of hours that fits.
  const std::vector<Case> cases = {
      {"30s", 30s},
      {"1m0s", 1min},
      {"15m0s", 15min},
      {"1h0m0s", 1h},
      {"1.5s", 1500ms},
      {"500ms", 500ms},
      {"0s", 0s},
      {"0", 0s},
      {"-0", 0s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"1h30m", 90min},
      {"2h45m", 165min},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"300ms", 300ms},
      {"1.5\xC2\xB5s", 1500ns},  // micro sign
      {"1.5\xCE\xBCs", 1500ns},  // Greek mu
      {"1.5us", 1500ns},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.0000000001s", 0ns},  // finer than a nanosecond
      {"1.0000000001s", 1s},
      {"1.00000000000000000000000000001s", 1s},  // overlong fraction is cut
      {"9223372036854775807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // Stops here on failure, because reading the value of a failed Result is undefined.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(DurationTest, RejectsBadText) {
  struct Case {
    std::string text;
    std::string want_error;
  };
  // The expected errors are raw strings, so the backslashes in the micro sign row are literal:
  // Quote writes those bytes as hex escapes. "2562047h48m" fails because only about 47m16.85s fit
  // after that many hours, and "9223372036.854775808s" is exactly 2^63 ns, one too many without a
  // minus sign.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"q", R"(time: unknown unit "\"q" in duration "1\"q")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"100000000000000000000ns", R"(time: invalid duration "100000000000000000000ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"9223372036.854775808s", R"(time: invalid duration "9223372036.854775808s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Text(), c.want_error);
  }
}

TEST(DurationTest, FormatsShortestText) {
  struct Case {
    Duration d;
    std::string want;
  };
  // 999999999ns is the last span written in milliseconds. Zero minutes are kept once there are
  // hours, as in "100h0m1.5s", and hours are the largest unit.
  const std::vector<Case> cases = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1001ns, "1.001\xC2\xB5s"},
      {500ms, "500ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {30s, "30s"},
      {1min, "1m0s"},
      {90s, "1m30s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {165min, "2h45m0s"},
      {100h + 1500ms, "100h0m1.5s"},
      {-5s, "-5s"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {-90min, "-1h30m0s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // What is written reads back to the same span.
    auto back = ParseDuration(FormatDuration(c.d));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // For kMin the parts add up to exactly 2^63, which the parser accepts only behind a minus
    // sign.
    EXPECT_EQ(back->count(), c.d.count());
  }
}

}  // namespace
}  // namespace kelvo
