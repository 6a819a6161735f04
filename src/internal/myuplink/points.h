#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/myuplink/records.h"

// What a water heater's myUplink data points mean to the program.
namespace kelvo::internal::myuplink {

// The heater's operating mode as myUplink numbers it. Any other number may
// arrive too; its name is "unknown".
enum class Mode : int64_t {
  kTest = 0,
  kOff = 1,
  kSleep = 2,
  kEco = 3,
  kNormal = 4,
  kExpress = 5,
  kSmart = 6,
  kSchedule = 7,
  kExternal = 8,
  kLegionella = 9,
  kVacation = 10,
  kBoost = 11,
};

// The mode's name on the bus: "test", "off", "sleep", "eco", "normal",
// "express", "smart", "schedule", "external", "legionella", "vacation",
// "boost", and "unknown" for any other number.
std::string_view ModeName(Mode mode);

// The requested heating power level; 0 requests no heating.
using Power = int64_t;

// The parameter identifiers the program reads.
inline constexpr std::string_view kPointEcoSetpoint = "102";
inline constexpr std::string_view kPointBoostSetpoint = "200";
inline constexpr std::string_view kPointVacationSetpoint = "300";
inline constexpr std::string_view kPointCumulativeEnergy = "303";
inline constexpr std::string_view kPointMomentaryPower = "400";
inline constexpr std::string_view kPointCurrentMode = "406";
inline constexpr std::string_view kPointMode = "500";
inline constexpr std::string_view kPointHeaterEnabled = "505";
inline constexpr std::string_view kPointSecondaryHeaterEnabled = "506";
inline constexpr std::string_view kPointRequestedPower = "517";
inline constexpr std::string_view kPointSerialNumber = "518";
inline constexpr std::string_view kPointTargetSetpoint = "527";
inline constexpr std::string_view kPointTemperature = "528";

// The identifiers asked for in every points request, in this order.
inline constexpr std::array<std::string_view, 13> kRequestedPoints = {
    kPointEcoSetpoint,
    kPointBoostSetpoint,
    kPointVacationSetpoint,
    kPointCumulativeEnergy,
    kPointMomentaryPower,
    kPointCurrentMode,
    kPointMode,
    kPointHeaterEnabled,
    kPointSecondaryHeaterEnabled,
    kPointRequestedPower,
    kPointSerialNumber,
    kPointTargetSetpoint,
    kPointTemperature,
};

// One decoded snapshot of a heater. Temperatures and setpoints are degrees
// Celsius, energy kilowatt-hours, power watts. Members whose point was not in
// the list keep their zero value.
struct Points {
  double temperature = 0;                 // "528"
  double target_setpoint = 0;             // "527"
  double eco_setpoint = 0;                // "102"
  double boost_setpoint = 0;              // "200"
  double vacation_setpoint = 0;           // "300"
  Mode current_mode = Mode::kTest;        // "406", rounded
  Mode mode = Mode::kTest;                // "500", rounded
  double cumulative_energy = 0;           // "303"
  double momentary_power = 0;             // "400"
  bool heater_enabled = false;            // "505": text exactly "On"
  bool secondary_heater_enabled = false;  // "506": text exactly "On"
  Power requested_power = 0;              // "517", rounded
  std::string serial_number;              // "518": the point's text

  // The setpoint that belongs to `for_mode`: eco, vacation and boost have
  // their own; every other mode uses the target setpoint.
  double Setpoint(Mode for_mode) const;

  // The mode reported to the hub: normal or external mode without requested
  // power reads as off; otherwise the mode itself.
  Mode EffectiveMode() const;

  bool operator==(const Points&) const = default;
};

// Rounds to the nearest whole number, halves away from zero. Numbers beyond
// the 64-bit range give its nearest end; NaN gives 0.
int64_t RoundToInteger(double value);

}  // namespace kelvo::internal::myuplink
