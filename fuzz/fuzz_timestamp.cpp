// Time stamps: an instant read from RFC 3339 (strictly, or by the envelope's
// more lenient reader) prints with nanoseconds in any offset as text that reads
// back to the same instant; with milliseconds, to the instant cut to
// milliseconds. The zero time reads and prints (in UTC) as
// 0001-01-01T00:00:00Z.

#include <chrono>
#include <string>

#include "common/timestamp.h"
#include "fuzz_check.h"

namespace {

using kelvo::TimePoint;

std::string Count(TimePoint t) { return std::to_string(t.time_since_epoch().count()); }

void CheckPrints(TimePoint t, std::chrono::seconds offset, const std::string& text) {
  const std::string nanos = kelvo::FormatTimeNanos(t, offset);
  TimePoint back{};
  FUZZ_CHECK(kelvo::ParseRfc3339(nanos, back) && back == t, "text", text, "printed", nanos,
             "instant", Count(t));
  FUZZ_CHECK(kelvo::ParseTime(nanos) == t, "text", text, "printed", nanos);

  const std::string millis = kelvo::FormatTimeMillis(t, offset);
  TimePoint cut{};
  if (!kelvo::ParseRfc3339(millis, cut)) {
    // Only the first millisecond of the range has no millisecond before it.
    FUZZ_CHECK(t - TimePoint::min() < std::chrono::milliseconds(1), "text", text, "printed",
               millis);
    return;
  }
  if (kelvo::IsZero(t)) {
    // In another offset it is that offset's wall time of the same instant.
    FUZZ_CHECK(kelvo::IsZero(cut), "text", text, "millis", millis);
    if (offset.count() == 0) {
      FUZZ_CHECK(millis == "0001-01-01T00:00:00Z" && nanos == "0001-01-01T00:00:00Z", "text", text,
                 "millis", millis, "nanos", nanos);
    }
    return;
  }
  // Printing cuts toward the earlier millisecond.
  const auto lost = t - cut;
  FUZZ_CHECK(lost >= std::chrono::nanoseconds(0) && lost < std::chrono::milliseconds(1), "text",
             text, "printed", millis, "instant", Count(t), "read", Count(cut));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = kelvo::fuzz::AsText(data, size);
  // An offset of whole minutes within a day either way.
  const int minutes =
      (kelvo::fuzz::TakeByte(rest) * 256 + kelvo::fuzz::TakeByte(rest)) % 2879 - 1439;
  const std::chrono::seconds offset = std::chrono::minutes(minutes);
  const std::string text(rest);

  TimePoint strict{};
  if (kelvo::ParseRfc3339(text, strict)) {
    CheckPrints(strict, offset, text);
    // The lenient reader agrees with the strict one on what both read.
    FUZZ_CHECK(kelvo::ParseTime(text) == strict, "text", text);
  }
  const TimePoint lenient = kelvo::ParseTime(text);
  if (!kelvo::IsZero(lenient)) CheckPrints(lenient, offset, text);
  return 0;
}
