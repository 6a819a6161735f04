#pragma once

#include <chrono>
#include <cstdlib>

namespace kelvo::testutil {

// The factor by which tests stretch how long they wait for something to
// happen, from the environment variable KELVO_TEST_TIME_SCALE (1 when unset
// or not a number of at least 1). Runs under an emulator are several times
// slower than native ones; one factor there keeps every limit as written
// here.
inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("KELVO_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 1.0 && value <= 1000.0 ? value : 1.0;
  }();
  return scale;
}

// `timeout` stretched by TimeScale().
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(timeout);
  return std::chrono::milliseconds(static_cast<int64_t>(ms.count() * TimeScale()));
}

}  // namespace kelvo::testutil
