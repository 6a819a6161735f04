#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvo {

using Duration = std::chrono::nanoseconds;

// Reads duration text: an optionally signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"; the Greek mu "μs" also reads as microseconds), such as "300ms", "-1.5h"
// or "2h45m"; "0" alone is accepted. Spans beyond the 64-bit nanosecond range
// are invalid.
// Errors read `time: invalid duration "x"`, `time: missing unit in duration "x"`
// or `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// Writes a span in the shortest form built from hours, minutes and seconds
// with the seconds' fraction as needed ("30s", "1m0s", "1h0m0s", "1.5s");
// spans under one second use the smallest fitting unit ("500ms", "1.5µs",
// "3ns"); zero is "0s".
std::string FormatDuration(Duration d);

}  // namespace kelvo
