#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Simulated water heaters as the myUplink cloud shows them: their systems and
// device records, their data points, and what writing a point does to them.
namespace kelvo::simulator {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What a heater is made of; its state starts from the values here.
struct HeaterSetup {
  std::string id;  // the device identifier in every device path
  std::string serial_number;
  std::string product_name;
  std::string firmware;
  std::string system_id;
  std::string system_name;
  double tank_litres = 80;
  double element_watts = 2000;    // heating element 1
  double secondary_watts = 1000;  // heating element 2
  double temperature = 50;        // water temperature now, degrees Celsius
  double energy_kwh = 1000;       // energy meter now
  int64_t mode = 4;               // operating mode ("500"), normal
  int64_t requested_power = 3;    // "517"
  double target_setpoint = 55;    // "527"
};

// The heaters the simulator starts with: `count` (1 to 9) of them in two
// systems, the first two in "Home" and the rest in "Cabin".
std::vector<HeaterSetup> DefaultHeaters(int count);

// Every simulated heater with its state, advanced in simulated time on every
// access. Safe to use from several threads at once.
//
// The model: a heater heats when its mode allows (not off, test or sleep;
// normal and external mode only with a requested power above 0) and its
// water is at least 3 degrees below the mode's setpoint, and heats until the
// setpoint; element 2 helps in boost and express mode or when the water is
// more than 10 degrees below it. Heating warms the tank by its power over
// its heat capacity; the tank always loses heat towards a 20-degree room
// (about a degree per hour at 60 degrees), so a heater that is off cools
// down slowly. The energy meter adds up the power drawn.
class Fleet {
 public:
  // `time_scale` simulated seconds pass per real second (0 freezes the
  // heaters); `now` is the clock they follow (the steady clock when empty).
  Fleet(std::vector<HeaterSetup> heaters, double time_scale, SteadyClock now = {});

  bool Has(std::string_view device_id) const;
  std::vector<std::string> DeviceIds() const;

  // The answer to GET /v2/systems/me: every system with its devices.
  nlohmann::json Systems();
  // The answer to GET /v2/devices/<id>; nothing for an unknown device.
  std::optional<nlohmann::json> Device(std::string_view device_id);
  // The answer to GET /v2/devices/<id>/points: the points named in
  // `parameter_ids` (all of them when nothing is given) in the heater's own
  // order; unknown identifiers are skipped. Nothing for an unknown device.
  std::optional<nlohmann::json> Points(
      std::string_view device_id, const std::optional<std::vector<std::string>>& parameter_ids);
  // Applies PATCH /v2/devices/<id>/points: a JSON object from parameter
  // identifier to number (or numeric text). All or nothing: an unknown or
  // read-only point, a value that is not a number, out of the point's range
  // or not whole where a whole number is needed fails the whole write.
  Status Write(std::string_view device_id, const nlohmann::json& values);

  // Marks a heater (every heater when `device_id` is empty) as connected or
  // not. A disconnected heater keeps its last values: its points stop
  // changing until it is connected again. False for an unknown device.
  bool SetConnected(std::string_view device_id, bool connected);

  // Every heater's state, for the admin endpoint.
  nlohmann::json State();

 private:
  struct Heater {
    HeaterSetup setup;
    bool connected = true;
    double temperature = 0;
    double target_setpoint = 0;     // "527"
    double eco_setpoint = 50;       // "102"
    double boost_setpoint = 75;     // "200"
    double vacation_setpoint = 25;  // "300"
    int64_t mode = 0;               // "500" (and "406")
    int64_t requested_power = 0;    // "517"
    double energy_kwh = 0;          // "303"
    bool element_on = false;        // "505"
    bool secondary_on = false;      // "506"
  };

  // Brings every heater to the present. Called with mu_ held.
  void AdvanceLocked();
  static void Step(Heater& h, double seconds);
  static double ActiveSetpoint(const Heater& h);
  static bool MayHeat(const Heater& h);
  static double PowerWatts(const Heater& h);
  Heater* FindLocked(std::string_view device_id);
  static nlohmann::json DeviceJson(const Heater& h);
  static nlohmann::json PointJson(const Heater& h, std::string_view id, const std::string& stamp);

  const double time_scale_;
  const SteadyClock now_;
  mutable std::mutex mu_;
  std::vector<Heater> heaters_;
  std::chrono::steady_clock::time_point last_advance_;
};

}  // namespace kelvo::simulator
