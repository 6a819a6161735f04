#pragma once

#include <chrono>
#include <cstdint>

#include "common/timestamp.h"

namespace kelvo::bootstrap {

// A time's calendar date and clock time at some offset from UTC.
struct CivilTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;  // truncated, not rounded
};

CivilTime ToCivil(TimePoint t, std::chrono::seconds utc_offset);

}  // namespace kelvo::bootstrap
