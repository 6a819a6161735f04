#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvo {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The zero time, 0001-01-01T00:00:00Z.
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
// Returns false when the text does not fit.
bool ParseRfc3339(std::string_view text, TimePoint& out);

// Reads the envelope's time stamp: tries, in order, RFC 3339, RFC 3339 with
// the offset written without a colon (+0200), "2023-04-05 13:45:01.123 +0200"
// and "2023-04-05 13:45:01.123 +02:00". The fraction is optional with any
// number of digits, "Z" may stand for the offset. Nothing fits: ZeroTime().
TimePoint ParseTime(std::string_view text);

// The local offset from UTC at the given instant.
std::chrono::seconds LocalOffset(TimePoint t);

}  // namespace kelvo
