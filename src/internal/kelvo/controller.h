#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/interfaces.h"
#include "adapter/service/numericmeter/numericmeter.h"
#include "adapter/service/numericsensor/numericsensor.h"
#include "adapter/service/waterheater/waterheater.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "internal/config/config.h"
#include "internal/myuplink/client.h"
#include "internal/myuplink/points.h"
#include "storage/storage.h"

// The device side of one water heater thing: it translates between the hub's
// services and the heater's myUplink data points.
namespace kelvo::internal::kelvo {

// The modes a heater can be set to, in the order they are declared to the
// hub.
inline constexpr myuplink::Mode kSupportedModes[] = {
    myuplink::Mode::kOff,      myuplink::Mode::kEco,      myuplink::Mode::kNormal,
    myuplink::Mode::kSchedule, myuplink::Mode::kExternal, myuplink::Mode::kVacation,
    myuplink::Mode::kBoost,
};
// The modes that have a setpoint of their own, in declared order.
inline constexpr myuplink::Mode kSupportedSetpoints[] = {
    myuplink::Mode::kNormal,
    myuplink::Mode::kVacation,
    myuplink::Mode::kBoost,
    myuplink::Mode::kExternal,
};

// The names of kSupportedModes and kSupportedSetpoints, in that order.
std::vector<std::string> SupportedModeNames();
std::vector<std::string> SupportedSetpointNames();

// The states reported by WaterHeaterStateReport.
inline constexpr std::string_view kStateHeat = "heat";
inline constexpr std::string_view kStateIdle = "idle";
// The unit of every temperature the controller reports.
inline constexpr std::string_view kUnitCelsius = "C";
// The units of the meter.
inline constexpr std::string_view kUnitWatt = "W";
inline constexpr std::string_view kUnitKilowattHour = "kWh";

// What the controller keeps in its thing's stored "state": the setpoints
// that the user last set for the normal and the external mode (0: none).
// The heater has one target setpoint for both, so each mode's own value is
// remembered here and written again when the mode is chosen.
class State : public storage::JsonModel {
 public:
  double normal_mode_setpoint = 0;    // "normal_mode_setpoint"
  double external_mode_setpoint = 0;  // "external_mode_setpoint"

  // The member of normal or external; 0 for every other mode.
  double Setpoint(myuplink::Mode mode) const;
  // Sets the member of normal or external; other modes change nothing.
  void SetSetpoint(myuplink::Mode mode, double value);

  void WriteJson(JsonWriter& w) const override;
  Status ReadJson(const nlohmann::json& j) override;
};

// What the application stores as a thing's "info": the heater as myUplink
// lists it.
class Info : public storage::JsonModel {
 public:
  std::string device_id;         // "device_id": the myUplink device ID
  std::string product_id;        // "product_id": the product's name
  std::string serial_number;     // "serial_number": the product's serial number
  std::string firmware_version;  // "firmware_version"

  void WriteJson(JsonWriter& w) const override;
  Status ReadJson(const nlohmann::json& j) override;
  bool operator==(const Info& other) const;
};

// The Info of a myUplink device.
Info NewInfo(const myuplink::Device& device);

// Everything the services and the thing need of a heater: the water heater
// controller, the reporters of the temperature sensor and the electricity
// meter, and the thing's connector.
//
// Reads go through two caches: the heater's data points, fetched at most once
// per polling interval (fresh for 95 % of it) and not fetched for 15 s, 1 min
// or 5 min after failures (a 429 or 5xx answer is an ordinary failure), and
// the device record, fetched at most once per ping interval (95 %). Every
// successful write drops the cached points, so the next read fetches, and
// then pauses for the "my_uplink_backoff" setting before it returns.
//
// Errors:
//   controller: unsupported mode: <name>
//   controller: unsupported mode for setting setpoint: <name>
//   controller: failed to retrieve setpoint for mode: <name>
//   controller: failed to set mode: <cause>
//   controller: failed to set setpoint: <cause>
//   controller: failed to persist setpoint: <cause>
//   controller: failed to refresh points: <cause>
//   controller: unknown unit: <unit>
// The controller logs nothing and has no lock of its own: the caches
// serialise their fetches and the thing state guards itself.
class Controller : public adapter::service::waterheater::Controller,
                   public adapter::service::numericsensor::Reporter,
                   public adapter::service::numericmeter::Reporter,
                   public adapter::Connector {};

struct ControllerOptions {
  // Times both caches.
  std::shared_ptr<Clock> clock = DefaultClock();
  // The pause after a write; empty: the calling thread sleeps.
  std::function<void(Duration)> pause;
};

// A controller for the heater whose myUplink device ID is `state`'s ID. The
// polling and ping intervals are read now; the backoff at each write.
// Nothing is fetched until the first use.
std::shared_ptr<Controller> NewController(std::shared_ptr<config::Service> config,
                                          std::shared_ptr<adapter::ThingState> state,
                                          std::shared_ptr<myuplink::Client> client,
                                          ControllerOptions options = {});

// The heaters of the user's account, system by system in myUplink's order.
// Fails with "kelvo: failed to load available devices: <cause>".
Result<std::vector<Info>> ExtractAvailableDevices(myuplink::Client& client);

}  // namespace kelvo::internal::kelvo
