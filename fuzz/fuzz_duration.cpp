// Duration text: what parses prints as text that parses to the same span, and
// every span the printer can be given (any 64-bit count of nanoseconds, taken
// from the input's first bytes too) reads back exactly.

#include <cstring>
#include <string>

#include "common/duration.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::Duration;
  const std::string text(kelvo::fuzz::AsText(data, size));

  if (size >= sizeof(int64_t)) {
    int64_t count;
    std::memcpy(&count, data, sizeof count);
    const std::string printed = kelvo::FormatDuration(Duration(count));
    auto back = kelvo::ParseDuration(printed);
    FUZZ_CHECK(back.has_value() && back->count() == count, "count", std::to_string(count),
               "printed", printed);
  }

  auto parsed = kelvo::ParseDuration(text);
  if (!parsed) {
    const std::string error = parsed.error().Text();
    FUZZ_CHECK(error.rfind("time: ", 0) == 0, "error", error);
    return 0;
  }
  const std::string printed = kelvo::FormatDuration(*parsed);
  auto again = kelvo::ParseDuration(printed);
  FUZZ_CHECK(again.has_value() && *again == *parsed, "text", text, "printed", printed, "parsed",
             std::to_string(parsed->count()));
  FUZZ_CHECK(kelvo::FormatDuration(*again) == printed, "printed", printed);
  return 0;
}
