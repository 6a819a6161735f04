/*
 * Converts between TimePoint and time stamp text with integer calendar arithmetic, asking the C
 * library's time functions only for the local offset. Formatting splits an instant into seconds
 * and nanoseconds, shifts it by the offset, turns days into a date and writes the digits into a
 * stack buffer. Parsing goes the other way: a Reader walks the text as a Layout directs, the
 * fields are range-checked, and the sum is joined into nanoseconds. SplitTime and JoinTime swap
 * the zero-time sentinel for year 1 and back, so new conversions must go through them.
 */
#include "common/timestamp.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

namespace kelvo {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 0001-01-01T00:00:00Z in seconds from the Unix epoch.
constexpr int64_t kZeroUnixSeconds = -62135596800;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// The year 1 lies far outside the nanosecond range of TimePoint (1677 to
// 2262), so the zero time is a sentinel instant that every conversion here
// maps to and from 0001-01-01T00:00:00Z. It sits half-way to the lower end of
// the range so that differences between it and present-day instants do not
// overflow.
constexpr TimePoint kZeroTime{nanoseconds(std::numeric_limits<int64_t>::min() / 2)};

// Rounds down where C++ division truncates toward zero, so instants before the epoch fall in the
// right second and day: FloorDiv(-1, 86400) is -1, not 0. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, from 0: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil, through the same March-based years and eras.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives (146096
  // - 100 + 4 - 1) / 365 = 399; without the final term it would spill over into year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the civil year that follows the March-based one.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Whole seconds from the epoch (rounded down) and the nanoseconds past them.
struct Split {
  int64_t seconds;
  int64_t nanos;
};

Split SplitTime(TimePoint t) {
  if (t == kZeroTime) return {kZeroUnixSeconds, 0};
  const int64_t ns = t.time_since_epoch().count();
  const int64_t s = FloorDiv(ns, kNanosPerSecond);
  // The nanoseconds are never negative: 1 ns before the epoch splits into -1 s and 999999999 ns.
  return {s, ns - s * kNanosPerSecond};
}

std::optional<TimePoint> JoinTime(int64_t secs, int64_t nanos) {
  // Must come before the multiplication, which would overflow for year 1.
  if (secs == kZeroUnixSeconds && nanos == 0) return kZeroTime;
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  return TimePoint(nanoseconds(ns));
}

// Writes `value` (0 <= value < 10^width) as `width` digits, zero padded.
char* PutDigits(char* p, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

std::string Format(TimePoint t, seconds utc_offset, int fraction_digits) {
  const Split split = SplitTime(t);
  // The offset is whole seconds, so the fraction needs no adjustment.
  const int64_t local = split.seconds + utc_offset.count();
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t in_day = local - days * kSecondsPerDay;
  const Civil date = CivilFromDays(days);

  // Written by hand: this runs for every message sent, and printf's
  // machinery costs several times as much.
  char buf[96];  // room for the widest year and offset
  char* p = buf;
  // PutDigits takes no sign and would drop digits beyond the width, so other years go through
  // snprintf.
  if (date.year >= 0 && date.year <= 9999) {
    p = PutDigits(p, date.year, 4);
  } else {
    p += std::snprintf(p, 32, "%04lld", static_cast<long long>(date.year));
  }
  *p++ = '-';
  p = PutDigits(p, date.month, 2);
  *p++ = '-';
  p = PutDigits(p, date.day, 2);
  *p++ = 'T';
  p = PutDigits(p, in_day / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, in_day / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, in_day % 60, 2);

  int64_t fraction = split.nanos;
  // Cuts rather than rounds: with three digits, 123999999 ns becomes 123.
  for (int i = fraction_digits; i < 9; ++i) fraction /= 10;
  // A zero fraction must be skipped, or the loop below would never end.
  if (fraction != 0) {
    int digits = fraction_digits;
    // Each dropped zero also narrows the width: 120 in three digits is written as .12, while 5
    // keeps its padding as .005.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    *p++ = '.';
    p = PutDigits(p, fraction, digits);
  }

  const int64_t offset = utc_offset.count();
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const int64_t abs = offset < 0 ? -offset : offset;
    *p++ = offset < 0 ? '-' : '+';
    if (abs / 3600 < 100) {
      p = PutDigits(p, abs / 3600, 2);
    } else {
      p += std::snprintf(p, 24, "%lld", static_cast<long long>(abs / 3600));
    }
    *p++ = ':';
    p = PutDigits(p, abs / 60 % 60, 2);
  }
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

// The layouts of time stamps this reader knows; all share the date, the time
// and the optional fraction.
struct Layout {
  char date_time_separator;
  bool blank_before_zone;
  bool colon_in_offset;
};

// A cursor over the text. Each reading method moves it only on success, so a caller can try one
// alternative after another at the same place.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Char(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Number(int width, int& out) {
    // The subtraction cannot wrap, as pos_ never passes the end of the text.
    if (text_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(width);
    out = v;
    return true;
  }
  // One or more digits of a fraction of a second; digits past the ninth are
  // dropped.
  bool Fraction(int64_t& nanos) {
    std::size_t start = pos_;
    int64_t v = 0;
    int used = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Nine digits are all that nanoseconds hold; the limit also keeps v from overflowing on long
      // input.
      if (used < 9) {
        v = v * 10 + (text_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    if (pos_ == start) return false;
    // Scales a short fraction up to nanoseconds: "5" becomes 500000000.
    for (; used < 9; ++used) v *= 10;
    nanos = v;
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<TimePoint> ParseLayout(std::string_view text, const Layout& layout) {
  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!r.Number(4, year) || !r.Char('-') || !r.Number(2, month) || !r.Char('-') ||
      !r.Number(2, day) || !r.Char(layout.date_time_separator) || !r.Number(2, hour) ||
      !r.Char(':') || !r.Number(2, minute) || !r.Char(':') || !r.Number(2, second)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  // Once a dot is read, at least one digit must follow.
  if (r.Char('.') && !r.Fraction(nanos)) return std::nullopt;
  if (layout.blank_before_zone && !r.Char(' ')) return std::nullopt;
  int64_t offset = 0;
  if (!r.Char('Z')) {
    int sign;
    if (r.Char('+')) {
      sign = 1;
    } else if (r.Char('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int off_hours, off_minutes;
    if (!r.Number(2, off_hours)) return std::nullopt;
    if (layout.colon_in_offset && !r.Char(':')) return std::nullopt;
    if (!r.Number(2, off_minutes)) return std::nullopt;
    if (off_hours > 23 || off_minutes > 59) return std::nullopt;
    offset = sign * (off_hours * 3600 + off_minutes * 60);
  }
  if (!r.AtEnd()) return std::nullopt;
  // The month is checked before the day because DaysInMonth indexes its table with it.
  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  // A leap second, written as second 60, is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  // Subtracting the offset gives UTC: 13:45:01 at +02:00 is 11:45:01Z.
  const int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset;
  return JoinTime(secs, nanos);
}

constexpr Layout kRfc3339{'T', false, true};
constexpr Layout kLayouts[] = {
    kRfc3339,
    {'T', false, false},
    {' ', true, false},
    {' ', true, true},
};

}  // namespace

TimePoint ZeroTime() { return kZeroTime; }

bool IsZero(TimePoint t) { return t == kZeroTime; }

std::string FormatTimeMillis(TimePoint t, seconds utc_offset) { return Format(t, utc_offset, 3); }

// The offset is looked up for t itself, not for now, so daylight saving time follows the instant
// being written.
std::string FormatTimeMillisLocal(TimePoint t) { return FormatTimeMillis(t, LocalOffset(t)); }

std::string FormatTimeNanos(TimePoint t, seconds utc_offset) { return Format(t, utc_offset, 9); }

std::string FormatTimeNanosLocal(TimePoint t) { return FormatTimeNanos(t, LocalOffset(t)); }

bool ParseRfc3339(std::string_view text, TimePoint& out) {
  auto t = ParseLayout(text, kRfc3339);
  if (!t) return false;
  out = *t;
  return true;
}

TimePoint ParseTime(std::string_view text) {
  for (const Layout& layout : kLayouts) {
    // Each layout starts again from the beginning of the text and has to match all of it.
    if (auto t = ParseLayout(text, layout)) return *t;
  }
  // Callers cannot tell this from text that really says 0001-01-01T00:00:00Z.
  return kZeroTime;
}

seconds LocalOffset(TimePoint t) {
  // time_t is 32 bits on some targets: clamp rather than wrap.
  int64_t secs = SplitTime(t).seconds;
  constexpr int64_t kMin = std::numeric_limits<time_t>::min();
  constexpr int64_t kMax = std::numeric_limits<time_t>::max();
  if (secs < kMin) secs = kMin;
  if (secs > kMax) secs = kMax;
  const auto clamped = static_cast<time_t>(secs);
  struct tm local {};
  // An instant the C library cannot convert is treated as UTC.
  if (localtime_r(&clamped, &local) == nullptr) return seconds(0);
  return seconds(local.tm_gmtoff);
}

}  // namespace kelvo
