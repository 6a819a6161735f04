/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing strips an
 * optional sign, adds up number-and-unit pairs as an unsigned magnitude and applies the sign at
 * the end. Formatting fills a buffer from its end towards its start, since division yields the
 * lowest digits first. Both work in uint64_t because the magnitude of INT64_MIN doesn't fit in
 * int64_t.
 */
#include "common/duration.h"

#include <cstdint>
#include <string>

#include "common/quote.h"

namespace kelvo {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

Error Invalid(std::string_view text) { return Error("time: invalid duration " + Quote(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // "µ" is the micro sign U+00B5; "μ" the Greek small letter mu U+03BC.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60 * uint64_t{1'000'000'000};
  if (unit == "h") return 3600 * uint64_t{1'000'000'000};
  return 0;
}

// Writes the fraction of v / 10^prec before `end` without trailing zeros (and
// without the point when it is zero); returns the new start and v / 10^prec.
char* WriteFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Stays false through the trailing zeros, which come out first: 1500 with prec 3 gives 0, 0,
    // 5, so only "5" is written and v ends as 1.
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* WriteInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too; any other number needs a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(text));

    // Whole part.
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying so that the next step can't wrap; the check after it catches
      // values just above the limit.
      if (whole > kMaxMagnitude / 10) return Fail(Invalid(text));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return Fail(Invalid(text));
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits that no longer fit are ignored.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Keeps counting digits it no longer uses, so that remove_prefix below skips the entire
        // run.
        if (overflow) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = i > 0;
      s.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return Fail(Invalid(text));

    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    // In "1..5s" the second point ends the unit before it starts, so the unit counts as missing.
    if (i == 0) return Fail(Error("time: missing unit in duration " + Quote(text)));
    std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit_nanos = UnitNanos(unit);
    // Must come before the division by unit_nanos below.
    if (unit_nanos == 0) {
      return Fail(Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(text)));
    }

    if (whole > kMaxMagnitude / unit_nanos) return Fail(Invalid(text));
    uint64_t value = whole * unit_nanos;
    if (fraction > 0) {
      // For "1.5h" this is 5 * (3.6e12 / 10) = 1.8e12 ns, or 30 minutes; the cast drops what is
      // finer than a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit_nanos) / scale));
      if (value > kMaxMagnitude) return Fail(Invalid(text));
    }
    total += value;
    if (total > kMaxMagnitude) return Fail(Invalid(text));
  }
  // Negated while still unsigned: 2^63 stays 2^63 and converts to INT64_MIN without signed
  // overflow.
  if (negative) return Duration(static_cast<int64_t>(-total));
  // Without a minus sign the limit is one lower, INT64_MAX.
  if (total > kMaxMagnitude - 1) return Fail(Invalid(text));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  char* const end = buf + sizeof(buf);
  char* w = end;
  const int64_t n = d.count();
  const bool negative = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (negative) u = -u;

  if (u < 1'000'000'000) {
    // Under one second: the smallest unit that fits.
    int prec;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // the micro sign U+00B5 in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = WriteFraction(w, u, prec);
    w = WriteInt(w, u);
  } else {
    *--w = 's';
    // Leaves whole seconds in u: 90 s writes no fraction, then "30", and carries 1 into the
    // minutes.
    w = WriteFraction(w, u, 9);
    w = WriteInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = WriteInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = WriteInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace kelvo
