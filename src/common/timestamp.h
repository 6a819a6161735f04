#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvo {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The zero time, 0001-01-01T00:00:00Z. TimePoint counts 64-bit nanoseconds
// and covers only the years 1677 to 2262, so the zero time is a sentinel
// instant (in 1823) that the functions here write as 0001-01-01T00:00:00Z and
// that reading that text gives back. It is earlier than any present-day
// instant, and their difference does not overflow until about 2116; still,
// test IsZero() rather than computing with it.
TimePoint ZeroTime();
bool IsZero(TimePoint t);

// RFC 3339 with up to three fractional digits, trailing zeros and a zero
// fraction dropped, written in the given offset from UTC ("Z" when zero):
// 2023-04-05T13:45:01.123+02:00.
std::string FormatTimeMillis(TimePoint t, std::chrono::seconds utc_offset);
// The same in the local time zone of the process (the envelope's "ctime").
std::string FormatTimeMillisLocal(TimePoint t);
// RFC 3339 with up to nine fractional digits (trailing zeros dropped), in the
// given offset; used for stored time stamps.
std::string FormatTimeNanos(TimePoint t, std::chrono::seconds utc_offset);
std::string FormatTimeNanosLocal(TimePoint t);

// Strict RFC 3339 (fraction optional, any number of digits; "Z" or +hh:mm).
// Returns false, leaving `out` alone, when the text does not fit or the
// instant lies outside the range of TimePoint.
bool ParseRfc3339(std::string_view text, TimePoint& out);

// Reads the envelope's time stamp: tries, in order, RFC 3339, RFC 3339 with
// the offset written without a colon (+0200), "2023-04-05 13:45:01.123 +0200"
// and "2023-04-05 13:45:01.123 +02:00". The fraction is optional with any
// number of digits (digits past the ninth are cut), "Z" may stand for the
// offset. Nothing fits, or the instant lies outside the range of TimePoint:
// ZeroTime().
TimePoint ParseTime(std::string_view text);

// The local offset from UTC at the given instant.
std::chrono::seconds LocalOffset(TimePoint t);

}  // namespace kelvo
