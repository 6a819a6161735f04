#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/cache/reporting_cache.h"
#include "adapter/interfaces.h"
#include "adapter/records/service.h"
#include "common/duration.h"
#include "common/error.h"
#include "router/router.h"
#include "task/task.h"

namespace kelvo {
class JsonWriter;
}

// The "water_heater" service: operating modes, setpoints and the heating
// state of one heater. It validates and normalises what the hub asks for
// against its own description and hands the canonical names and values to
// a Controller, which knows the device.
namespace kelvo::adapter::service::waterheater {

inline constexpr std::string_view kServiceName = "water_heater";

// A setpoint of one mode, as carried by "cmd.setpoint.set" and
// "evt.setpoint.report": {"type":"normal","temp":61,"unit":"C"}.
struct Setpoint {
  std::string type;          // "type": the mode the setpoint belongs to
  double temperature = 0.0;  // "temp"
  std::string unit;          // "unit", such as "C"

  void WriteJson(JsonWriter& w) const;
  // The record as compact JSON; fails for a temperature that is not finite.
  Result<std::string> SerializeToJson() const;
  bool operator==(const Setpoint&) const = default;
};

// Reads a setpoint from JSON: "type" and "unit" must be strings and "temp" a
// number when present; missing members stay empty.
Result<Setpoint> DecodeSetpoint(const nlohmann::json& j);

// The inclusive limits of a setpoint.
struct Range {
  double min = 0.0;  // "min"
  double max = 0.0;  // "max"

  bool operator==(const Range&) const = default;
};

// The value and unit of one setpoint as the device reports it.
struct SetpointValue {
  double value = 0.0;
  std::string unit;

  bool operator==(const SetpointValue&) const = default;
};

// The device side of a water heater service. The service always passes names
// in their canonical form, exactly as listed in its description, and calls
// one operation at a time per service (under the service's lock); calls may
// block for as long as the device needs.
class Controller {
 public:
  virtual ~Controller() = default;

  virtual Status SetWaterHeaterMode(std::string_view mode) = 0;
  virtual Status SetWaterHeaterSetpoint(std::string_view setpoint, double value,
                                        std::string_view unit) = 0;
  // The current mode's name.
  virtual Result<std::string> WaterHeaterModeReport() = 0;
  // The value and unit of the setpoint of mode `setpoint`.
  virtual Result<SetpointValue> WaterHeaterSetpointReport(std::string_view setpoint) = 0;
  // The current state's name, such as "heat" or "idle".
  virtual Result<std::string> WaterHeaterStateReport() = 0;
};

// The live water heater service of a thing.
class Service : public adapter::Service {
 public:
  // Each Send* returns whether it published. Unless `force` is set, a report
  // is published only when the reporting strategy asks for it.
  virtual Result<bool> SendModeReport(bool force) = 0;
  virtual Result<bool> SendSetpointReport(std::string_view setpoint, bool force) = 0;
  virtual Result<bool> SendStateReport(bool force) = 0;
  // Sets the mode named `mode` (any letter case) on the controller.
  virtual Status SetMode(std::string_view mode) = 0;
  // Sets the setpoint of mode `setpoint` (any letter case) to `value`
  // rounded to the supported step, after checking it against the range.
  virtual Status SetSetpoint(std::string_view setpoint, double value, std::string_view unit) = 0;
  virtual std::vector<std::string> SupportedModes() const = 0;
  virtual std::vector<std::string> SupportedSetpoints() const = 0;
  virtual std::vector<std::string> SupportedStates() const = 0;
  // True when `setpoint` names a supported setpoint in any letter case.
  virtual bool SupportsSetpoint(std::string_view setpoint) const = 0;
};

// What a service is made from.
struct WaterHeaterConfig {
  records::Service description;
  std::shared_ptr<Controller> controller;  // required
  // ReportWhenChanged when absent.
  std::optional<cache::ReportingStrategy> reporting_strategy;
};

// The description of a "water_heater" service of the thing at
// `thing_address` on the adapter `adapter_name` at `adapter_address`, with
// the supported lists, the step and, when given, the common range and the
// ranges per setpoint.
records::Service Description(
    std::string_view adapter_name, std::string_view adapter_address, std::string_view thing_address,
    std::optional<std::vector<std::string>> groups, std::vector<std::string> supported_modes,
    std::vector<std::string> supported_setpoints, std::vector<std::string> supported_states,
    std::optional<Range> supported_range,
    std::optional<std::map<std::string, Range>> supported_ranges, double step);

// A service named "water_heater" that declares at least the service's
// interfaces, with a new empty reporting cache. `clock` times the cache.
std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher, WaterHeaterConfig config,
                                    std::shared_ptr<Clock> clock = DefaultClock());

// The five command routes, in this order: "cmd.mode.set",
// "cmd.setpoint.set", "cmd.mode.get_report", "cmd.setpoint.get_report",
// "cmd.state.get_report". Each finds its service by the command's topic and
// answers with the reports it publishes; failures become error reports.
std::vector<router::Routing> RouteService(std::shared_ptr<Adapter> adapter);

// One task at `interval` that sends the unforced reports of every water
// heater service of the adapter while the given voters agree and the adapter
// is initialized. Failures are logged.
task::Task TaskReporting(std::shared_ptr<Adapter> adapter, Duration interval,
                         std::vector<task::VoterPtr> voters = {});

}  // namespace kelvo::adapter::service::waterheater
