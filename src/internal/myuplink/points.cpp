/*
 * Turns a list of points, each tagged with a parameter id, into one typed struct, and interprets
 * the mode values held there. Numeric readings that stand for modes or whole numbers go through a
 * saturating rounding step before they are stored. The mode helpers then work on that struct
 * alone, so it has to be filled first.
 */
#include "internal/myuplink/points.h"

#include <cmath>
#include <limits>

namespace kelvo::internal::myuplink {

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kTest:
      return "test";
    case Mode::kOff:
      return "off";
    case Mode::kSleep:
      return "sleep";
    case Mode::kEco:
      return "eco";
    case Mode::kNormal:
      return "normal";
    case Mode::kExpress:
      return "express";
    case Mode::kSmart:
      return "smart";
    case Mode::kSchedule:
      return "schedule";
    case Mode::kExternal:
      return "external";
    case Mode::kLegionella:
      return "legionella";
    case Mode::kVacation:
      return "vacation";
    case Mode::kBoost:
      return "boost";
  }
  // Reached when the value matches no enumerator, which can happen because modes are cast from
  // received numbers.
  return "unknown";
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3; NaN gives 0.
int64_t RoundToInteger(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  // 2^63 is exactly representable; everything from there up does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds differ because -2^63 fits in int64_t while 2^63 does not; casting an out-of-range
  // double would be undefined behaviour.
  if (rounded >= kLimit) return std::numeric_limits<int64_t>::max();
  if (rounded < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

double Points::Setpoint(Mode for_mode) const {
  switch (for_mode) {
    case Mode::kEco:
      return eco_setpoint;
    case Mode::kVacation:
      return vacation_setpoint;
    case Mode::kBoost:
      return boost_setpoint;
    default:
      return target_setpoint;
  }
}

Mode Points::EffectiveMode() const {
  // Requested power was rounded when stored, so a reading of 0.4 counts as 0 and turns kNormal
  // into kOff.
  if ((mode == Mode::kNormal || mode == Mode::kExternal) && requested_power == 0) return Mode::kOff;
  return mode;
}

Points GetPointsResponse::Points() const {
  // The qualifier is needed because plain Points names this method here.
  myuplink::Points out;
  // Unmatched ids are skipped, and a repeated id overwrites the earlier value.
  for (const Point& p : points) {
    const std::string& id = p.parameter_id;
    if (id == kPointTemperature) {
      out.temperature = p.value;
    } else if (id == kPointTargetSetpoint) {
      out.target_setpoint = p.value;
    } else if (id == kPointEcoSetpoint) {
      out.eco_setpoint = p.value;
    } else if (id == kPointBoostSetpoint) {
      out.boost_setpoint = p.value;
    } else if (id == kPointVacationSetpoint) {
      out.vacation_setpoint = p.value;
    } else if (id == kPointCurrentMode) {
      out.current_mode = static_cast<Mode>(RoundToInteger(p.value));
    } else if (id == kPointMode) {
      out.mode = static_cast<Mode>(RoundToInteger(p.value));
    } else if (id == kPointCumulativeEnergy) {
      out.cumulative_energy = p.value;
    } else if (id == kPointMomentaryPower) {
      out.momentary_power = p.value;
    } else if (id == kPointHeaterEnabled) {
      // The match is exact and case-sensitive; any other text, even "on", gives false.
      out.heater_enabled = p.string_value == "On";
    } else if (id == kPointSecondaryHeaterEnabled) {
      out.secondary_heater_enabled = p.string_value == "On";
    } else if (id == kPointRequestedPower) {
      out.requested_power = RoundToInteger(p.value);
    } else if (id == kPointSerialNumber) {
      out.serial_number = p.string_value;
    }
  }
  return out;
}

}  // namespace kelvo::internal::myuplink
