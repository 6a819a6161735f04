/*
 * Splits an instant into date and clock fields by adding the UTC offset and reading the sum as if
 * it were UTC.
 */
#include "bootstrap/civil_time.h"

namespace kelvo::bootstrap {

CivilTime ToCivil(TimePoint t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  const TimePoint local = t + utc_offset;
  // Rounding down keeps the remainder non-negative before 1970 too: one second before the epoch
  // gives 31 December 1969 and 86,399,000 ms, hence 23:59:59.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const int64_t ms = duration_cast<milliseconds>(local - day).count();
  return CivilTime{
      .year = static_cast<int>(ymd.year()),
      .month = static_cast<int>(static_cast<unsigned>(ymd.month())),
      .day = static_cast<int>(static_cast<unsigned>(ymd.day())),
      .hour = static_cast<int>(ms / 3'600'000),
      .minute = static_cast<int>(ms / 60'000 % 60),
      .second = static_cast<int>(ms / 1000 % 60),
      .millisecond = static_cast<int>(ms % 1000),
  };
}

}  // namespace kelvo::bootstrap
