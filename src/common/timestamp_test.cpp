/*
 * Checks the conversion between instants and RFC 3339 text in both directions: writing with a
 * given offset or the process's own zone, and reading with a strict and a more lenient parser.
 * Expected instants come from Utc, which uses the std::chrono calendar, so the date arithmetic
 * under test is not checked against itself. The zero time is both a value with its own text and
 * the lenient parser's answer to unreadable text, so tests pair value checks with IsZero. The
 * local-time test changes the TZ variable, which the whole process shares, and ScopedTimeZone puts
 * it back.
 */
#include "common/timestamp.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds an instant from a UTC civil date with the standard calendar types.
TimePoint Utc(int y, unsigned mo, unsigned d, hours h = 0h, minutes mi = 0min, seconds s = 0s,
              nanoseconds frac = 0ns) {
  // The sum is a count of nanoseconds since 1970, so dates must stay between about 1677 and 2262.
  // Earlier instants come out negative: 1969-12-31 is day -1, and adding 23:59:59.5 leaves minus
  // half a second.
  return TimePoint(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + h + mi + s + frac);
}

TEST(TimestampTest, FormatsRfc3339) {
  const TimePoint t = Utc(2023, 4, 5, 11h, 45min, 1s, 123456789ns);
  struct Case {
    std::string name;
    TimePoint t;
    // Seconds east of UTC. It shifts the written wall clock, never the instant.
    seconds offset;
    std::string millis;
    std::string nanos;
  };
  // An offset can carry into the date: 02:00 on 1 January 2023 less 5:30 is 20:30 on 31 December
  // 2022. Fractions are cut to the precision and then lose trailing zeros, so 500 ns at
  // millisecond precision leaves no fraction and no point. Before the epoch the split must round
  // down: minus half a second is 23:59:59 plus .5, not a negative fraction.
  const std::vector<Case> cases = {
      {"positive offset", t, 2h, "2023-04-05T13:45:01.123+02:00",
       "2023-04-05T13:45:01.123456789+02:00"},
      {"utc", t, 0s, "2023-04-05T11:45:01.123Z", "2023-04-05T11:45:01.123456789Z"},
      {"trailing zeros dropped", Utc(2023, 4, 5, 11h, 45min, 1s, 120ms), 0s,
       "2023-04-05T11:45:01.12Z", "2023-04-05T11:45:01.12Z"},
      {"whole second", Utc(2023, 4, 5, 11h, 45min, 1s), 0s, "2023-04-05T11:45:01Z",
       "2023-04-05T11:45:01Z"},
      {"below a millisecond", Utc(2023, 4, 5, 11h, 45min, 1s, 500ns), 0s, "2023-04-05T11:45:01Z",
       "2023-04-05T11:45:01.0000005Z"},
      {"milliseconds truncated, not rounded", Utc(2023, 4, 5, 11h, 45min, 1s, 999999999ns), 0s,
       "2023-04-05T11:45:01.999Z", "2023-04-05T11:45:01.999999999Z"},
      {"negative offset crosses midnight and year", Utc(2023, 1, 1, 2h), -(5h + 30min),
       "2022-12-31T20:30:00-05:30", "2022-12-31T20:30:00-05:30"},
      {"leap day", Utc(2024, 2, 29, 23h, 59min, 59s, 1ms), 0s, "2024-02-29T23:59:59.001Z",
       "2024-02-29T23:59:59.001Z"},
      {"offset moves into leap day", Utc(2024, 2, 28, 23h), 1h, "2024-02-29T00:00:00+01:00",
       "2024-02-29T00:00:00+01:00"},
      {"before the epoch", Utc(1969, 12, 31, 23h, 59min, 59s, 500ms), 0s, "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59.5Z"},
      {"after 2038", Utc(2100, 3, 1, 0h, 0min, 0s, 1ns), 0s, "2100-03-01T00:00:00Z",
       "2100-03-01T00:00:00.000000001Z"},
      {"zero time", ZeroTime(), 0s, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTimeMillis(c.t, c.offset), c.millis);
    EXPECT_EQ(FormatTimeNanos(c.t, c.offset), c.nanos);
  }
}

TEST(TimestampTest, ReadsEveryFormToTheSameInstant) {
  struct Case {
    std::string text;
    TimePoint want;
  };
  // The same instant is spelled below as 13:45 at +02:00, 11:45 at Z and 08:15 at -03:30, since
  // 08:15 plus 3:30 is 11:45.
  const TimePoint t = Utc(2023, 4, 5, 11h, 45min, 1s, 123ms);
  // Two layouts are read: a "T" separator with the zone attached, or a blank separator with one
  // blank before the zone. Either takes the offset with or without its colon.
  const std::vector<Case> cases = {
      {"2023-04-05T13:45:01.123+02:00", t},
      {"2023-04-05T13:45:01.123+0200", t},
      {"2023-04-05 13:45:01.123 +0200", t},
      {"2023-04-05 13:45:01.123 +02:00", t},
      {"2023-04-05T11:45:01.123Z", t},
      {"2023-04-05 11:45:01.123 Z", t},
      {"2023-04-05T08:15:01.123-03:30", t},
      {"2023-04-05 08:15:01.123 -0330", t},
      {"2023-04-05T13:45:01.1230+02:00", t},
      {"2023-04-05T13:45:01+02:00", Utc(2023, 4, 5, 11h, 45min, 1s)},
      {"2023-04-05 13:45:01 +0200", Utc(2023, 4, 5, 11h, 45min, 1s)},
      {"2023-04-05T13:45:01.5Z", Utc(2023, 4, 5, 13h, 45min, 1s, 500ms)},
      {"2023-04-05T13:45:01.123456789Z", Utc(2023, 4, 5, 13h, 45min, 1s, 123456789ns)},
      // Digits beyond nanoseconds are cut, not rounded.
      {"2023-04-05T13:45:01.1234567899999Z", Utc(2023, 4, 5, 13h, 45min, 1s, 123456789ns)},
      {"2024-02-29T00:00:00+01:00", Utc(2024, 2, 28, 23h)},
      {"2000-02-29T12:00:00Z", Utc(2000, 2, 29, 12h)},
      {"1969-12-31T23:59:59.5Z", Utc(1969, 12, 31, 23h, 59min, 59s, 500ms)},
      {"2100-12-31T23:59:59Z", Utc(2100, 12, 31, 23h, 59min, 59s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TimePoint got = ParseTime(c.text);
    // A refusal also returns a value, the zero time, so this tells a text that was not read from
    // one read as the wrong instant.
    EXPECT_FALSE(IsZero(got));
    EXPECT_EQ(got, c.want) << FormatTimeNanos(got, 0s);
  }
}

TEST(TimestampTest, UnreadableTextGivesZeroTime) {
  // Shape, field ranges and the calendar are all checked. 1900 is divisible by 100 but not by 400,
  // so it has no 29 February, while 2000 has one and is accepted in the test above. The last two
  // rows are valid dates that do not fit a 64-bit count of nanoseconds since 1970.
  const std::vector<std::string> texts = {
      "",
      "garbage",
      "2023-04-05",
      "2023-04-05T13:45:01",             // no zone
      "2023-04-05t13:45:01Z",            // lower-case separator
      "2023-04-05T13:45:01z",            // lower-case zone
      "2023-04-05T13:45:01.Z",           // point without digits
      "2023-04-05T13:45:01,123Z",        // comma
      "2023-4-05T13:45:01Z",             // short month
      "2023-04-05T13:45:1Z",             // short second
      "2023-04-05T13:45:01+2:00",        // short offset hours
      "2023-04-05T13:45:01+02:0",        // short offset minutes
      "2023-04-05T13:45:01+24:00",       // offset hours out of range
      "2023-04-05T13:45:01+02:60",       // offset minutes out of range
      "2023-04-05T13:45:01+02",          // offset without minutes
      "2023-04-05T13:45:01 +02:00",      // blank before the zone needs a blank date separator
      "2023-04-05 13:45:01+02:00",       // and the blank form needs the blank before the zone
      "2023-04-05 13:45:01.123  +0200",  // two blanks
      " 2023-04-05T13:45:01Z",
      "2023-04-05T13:45:01Z ",
      "2023-00-05T13:45:01Z",
      "2023-13-05T13:45:01Z",
      "2023-04-00T13:45:01Z",
      "2023-04-31T13:45:01Z",
      "2023-02-29T13:45:01Z",  // not a leap year
      "1900-02-29T13:45:01Z",  // not a leap year either
      "2024-02-30T13:45:01Z",
      "2023-04-05T24:00:00Z",
      "2023-04-05T13:60:00Z",
      "2023-04-05T13:45:60Z",
      "-023-04-05T13:45:01Z",
      "1500-01-01T00:00:00Z",  // outside the range of TimePoint
      "9999-12-31T23:59:59Z",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(IsZero(ParseTime(text)));
    // Preset to a value that no row could produce, so that any write by a failing parse shows.
    TimePoint out = Utc(2020, 1, 1);
    EXPECT_FALSE(ParseRfc3339(text, out));
    EXPECT_EQ(out, Utc(2020, 1, 1));  // untouched on failure
  }
}

TEST(TimestampTest, StrictRfc3339AcceptsOnlyTheFirstForm) {
  TimePoint out{};
  ASSERT_TRUE(ParseRfc3339("2023-04-05T13:45:01.123+02:00", out));
  EXPECT_EQ(out, Utc(2023, 4, 5, 11h, 45min, 1s, 123ms));
  ASSERT_TRUE(ParseRfc3339("2023-04-05T11:45:01.000000001Z", out));
  EXPECT_EQ(out, Utc(2023, 4, 5, 11h, 45min, 1s, 1ns));
  // ParseTime reads these texts, which shows that the strict parser refuses their layout and not
  // their content.
  for (const char* other : {"2023-04-05T13:45:01.123+0200", "2023-04-05 13:45:01.123 +0200",
                            "2023-04-05 13:45:01.123 +02:00"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ParseRfc3339(other, out));
    EXPECT_FALSE(IsZero(ParseTime(other)));
  }
}

TEST(TimestampTest, ZeroTimeRoundTrips) {
  EXPECT_TRUE(IsZero(ZeroTime()));
  EXPECT_FALSE(IsZero(TimePoint{}));  // the Unix epoch is a real instant
  // Year 1 does not fit in a TimePoint, so the zero time is a reserved value that only prints as
  // that date. It has to sort before present-day instants, yet lie close enough that a difference
  // from 2100 stays within the roughly 292 years that signed 64-bit nanoseconds can hold. The
  // lowest TimePoint, in 1677, would be too far away.
  EXPECT_LT(ZeroTime(), Utc(1970, 1, 1));
  // Present-day instants can be compared and subtracted without overflow.
  EXPECT_GT(Utc(2100, 1, 1) - ZeroTime(), hours(24 * 365 * 200));

  // The second text is midnight UTC written at +02:00, so the zero time must be recognised after
  // the offset is applied, not by comparing text.
  for (const std::string text : {"0001-01-01T00:00:00Z", "0001-01-01T02:00:00+02:00",
                                 "0001-01-01 00:00:00 +0000", "0001-01-01T00:00:00.000Z"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(IsZero(ParseTime(text)));
  }
  TimePoint out = Utc(2020, 1, 1);
  // ParseTime returns the zero time for failure too. Only the strict parser's result proves that
  // this text was really read.
  ASSERT_TRUE(ParseRfc3339(FormatTimeNanos(ZeroTime(), 0s), out));
  EXPECT_TRUE(IsZero(out));
  EXPECT_TRUE(IsZero(ParseTime(FormatTimeMillis(ZeroTime(), 0s))));
  EXPECT_EQ(FormatTimeMillis(ZeroTime(), 2h), "0001-01-01T02:00:00+02:00");
  // Other instants of the year 1 lie outside the range of TimePoint: unreadable.
  EXPECT_TRUE(IsZero(ParseTime("0001-01-01T00:00:01Z")));
}

TEST(TimestampTest, WrittenTextReadsBack) {
  // Covers the epoch, an instant just before it with a single nanosecond, the first second past a
  // 32-bit time_t, and dates near both ends of the TimePoint range.
  const std::vector<TimePoint> instants = {
      Utc(2023, 4, 5, 11h, 45min, 1s, 123456789ns),
      Utc(1970, 1, 1),
      Utc(1969, 7, 20, 20h, 17min, 40s, 1ns),
      Utc(2038, 1, 19, 3h, 14min, 8s),
      Utc(2262, 4, 11),
      Utc(1678, 1, 1, 0h, 0min, 0s, 999ms),
  };
  // The negative half-hour offset checks that the sign applies to the minutes as well as to the
  // hours.
  const std::vector<seconds> offsets = {0s, 2h, -(9h + 30min), 14h, -12h};
  for (TimePoint t : instants) {
    for (seconds offset : offsets) {
      const std::string nanos = FormatTimeNanos(t, offset);
      SCOPED_TRACE(nanos);
      EXPECT_EQ(ParseTime(nanos), t);
      // Cutting digits from the text moves an instant towards the past, which is floor. A
      // duration_cast rounds towards zero and would turn the 1969 instant's 40.000000001 s into
      // 40.001 s.
      EXPECT_EQ(ParseTime(FormatTimeMillis(t, offset)), floor<milliseconds>(t));
    }
  }
}

// Sets TZ for the life of the object; the test binary has no other threads
// running while these tests run.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable instead of
  // setting it to empty text.
  std::optional<std::string> old_;
};

TEST(TimestampTest, LocalTimeUsesTheZoneOfTheProcess) {
  // A POSIX rule, so no zone database is needed. Its sign is reversed: -1 means one hour east of
  // UTC. Summer time runs from the last Sunday of March to the last Sunday of October, hence 2h on
  // 5 April and 1h on 5 January.
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const TimePoint summer = Utc(2023, 4, 5, 11h, 45min, 1s, 123ms);
  const TimePoint winter = Utc(2023, 1, 5, 11h, 45min, 1s);
  EXPECT_EQ(LocalOffset(summer), 2h);
  EXPECT_EQ(LocalOffset(winter), 1h);
  EXPECT_EQ(FormatTimeMillisLocal(summer), "2023-04-05T13:45:01.123+02:00");
  EXPECT_EQ(FormatTimeNanosLocal(winter), "2023-01-05T12:45:01+01:00");
  EXPECT_EQ(ParseTime(FormatTimeMillisLocal(summer)), summer);

  // Instants beyond a 32-bit time_t still get an offset and a correct date.
  EXPECT_EQ(FormatTimeMillisLocal(Utc(2100, 7, 1)).substr(0, 10), "2100-07-01");
  EXPECT_EQ(ParseTime(FormatTimeNanosLocal(Utc(2100, 7, 1))), Utc(2100, 7, 1));

  // Destroyed before tz, so it first restores the CET rule and tz then restores the original
  // value. The same instant must now give another offset, so an offset cannot be cached across a
  // change of TZ.
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(LocalOffset(summer), 0s);
  EXPECT_EQ(FormatTimeMillisLocal(summer), "2023-04-05T11:45:01.123Z");
  EXPECT_EQ(FormatTimeMillisLocal(ZeroTime()), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kelvo
