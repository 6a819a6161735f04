#include "internal/kelvo/controller.h"

#include "adapter/service/unit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "adapter/cache/refresher.h"
#include "common/json_writer.h"
#include "storage/json_members.h"

namespace kelvo::internal::kelvo {
namespace {

using myuplink::Mode;

// The requested power written with normal and external mode, and with off.
constexpr int64_t kPowerOn = 3;
constexpr int64_t kPowerOff = 0;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// The supported mode named `name` in any letter case (mode names are ASCII).
std::optional<Mode> NormalizeMode(std::string_view name) {
  for (Mode mode : kSupportedModes) {
    if (EqualFold(myuplink::ModeName(mode), name)) return mode;
  }
  return std::nullopt;
}

bool IsSupportedSetpoint(Mode mode) {
  return std::ranges::find(kSupportedSetpoints, mode) != std::end(kSupportedSetpoints);
}

// The supported setpoint mode named `name`.
Result<Mode> NormalizeSetpoint(std::string_view name) {
  std::optional<Mode> mode = NormalizeMode(name);
  if (!mode) return Fail(Errorf("controller: unsupported mode: {}", name));
  if (!IsSupportedSetpoint(*mode)) {
    return Fail(Errorf("controller: unsupported mode for setting setpoint: {}", name));
  }
  return *mode;
}

std::vector<std::string> RequestedPoints() {
  return {myuplink::kRequestedPoints.begin(), myuplink::kRequestedPoints.end()};
}

std::string Id(std::string_view id) { return std::string(id); }

class ControllerImpl final : public Controller {
 public:
  ControllerImpl(std::shared_ptr<config::Service> config,
                 std::shared_ptr<adapter::ThingState> state,
                 std::shared_ptr<myuplink::Client> client, ControllerOptions options)
      : config_(std::move(config)),
        state_(std::move(state)),
        client_(std::move(client)),
        device_id_(state_->ID()),
        pause_(options.pause ? std::move(options.pause) : [](Duration d) {
          if (d > Duration::zero()) std::this_thread::sleep_for(d);
        }) {
    points_ = adapter::cache::NewRefresher(
        [client = client_, id = device_id_]() -> Result<myuplink::Points> {
          auto points = client->GetPoints(id, RequestedPoints());
          if (!points) {
            return Fail("controller: failed to get points from myUplink", points.error());
          }
          return points->Points();
        },
        config_->GetPollingInterval(), {adapter::cache::WithDefaultOptions()}, options.clock);
    status_ = adapter::cache::NewRefresher(
        [client = client_, id = device_id_]() -> Result<myuplink::Device> {
          auto device = client->GetDevice(id);
          if (!device) {
            return Fail("controller: failed to get device status from myUplink", device.error());
          }
          return std::move(*device);
        },
        config_->GetPingInterval(), {adapter::cache::WithDefaultIntervalOffset()}, options.clock);
  }

  Status SetWaterHeaterMode(std::string_view name) override {
    std::optional<Mode> mode = NormalizeMode(name);
    if (!mode) return Fail(Errorf("controller: unsupported mode: {}", name));
    Result<double> setpoint = RetrieveSetpoint(*mode);
    if (!setpoint) {
      return Fail(Errorf("controller: failed to retrieve setpoint for mode: {}",
                         myuplink::ModeName(*mode)));
    }

    myuplink::PointValues values;
    const std::string mode_point(myuplink::kPointMode);
    switch (*mode) {
      case Mode::kOff:
        values[mode_point] = static_cast<int64_t>(Mode::kExternal);
        values[Id(myuplink::kPointRequestedPower)] = kPowerOff;
        AddTargetSetpoint(values, *setpoint);
        break;
      case Mode::kNormal:
        values[mode_point] = static_cast<int64_t>(Mode::kNormal);
        values[Id(myuplink::kPointRequestedPower)] = kPowerOn;
        // A normal-mode target of exactly 60 goes out as 61; only setting
        // the setpoint itself writes 60 unchanged.
        AddTargetSetpoint(values, *setpoint == 60 ? 61.0 : *setpoint);
        break;
      case Mode::kExternal:
        values[mode_point] = static_cast<int64_t>(Mode::kExternal);
        values[Id(myuplink::kPointRequestedPower)] = kPowerOn;
        AddTargetSetpoint(values, *setpoint);
        break;
      default:
        values[mode_point] = static_cast<int64_t>(*mode);
        break;
    }
    if (auto written = client_->SetPoints(device_id_, values); !written) {
      return Fail("controller: failed to set mode", written.error());
    }
    Backoff();
    return Ok();
  }

  Status SetWaterHeaterSetpoint(std::string_view name, double value, std::string_view) override {
    Result<Mode> mode = NormalizeSetpoint(name);
    if (!mode) return Fail(mode.error());

    myuplink::PointValues values;
    values[Id(myuplink::kPointTargetSetpoint)] = value;
    if (*mode == Mode::kVacation) values[Id(myuplink::kPointVacationSetpoint)] = value;
    if (*mode == Mode::kBoost) values[Id(myuplink::kPointBoostSetpoint)] = value;
    if (auto written = client_->SetPoints(device_id_, values); !written) {
      return Fail("controller: failed to set setpoint", written.error());
    }
    Status persisted = PersistSetpoint(*mode, value);
    // The points are written whatever happens to the remembered value: the
    // cached points are stale and the cloud gets its pause either way.
    Backoff();
    if (!persisted) return Fail("controller: failed to persist setpoint", persisted.error());
    return Ok();
  }

  Result<std::string> WaterHeaterModeReport() override {
    auto points = RetrievePoints();
    if (!points) return Fail(points.error());
    return std::string(myuplink::ModeName(points->EffectiveMode()));
  }

  Result<adapter::service::waterheater::SetpointValue> WaterHeaterSetpointReport(
      std::string_view name) override {
    Result<Mode> mode = NormalizeSetpoint(name);
    if (!mode) return Fail(mode.error());
    Result<double> setpoint = RetrieveSetpoint(*mode);
    if (!setpoint) {
      return Fail(Errorf("controller: failed to retrieve setpoint for mode: {}",
                         myuplink::ModeName(*mode)));
    }
    return adapter::service::waterheater::SetpointValue{*setpoint, std::string(kUnitCelsius)};
  }

  Result<std::string> WaterHeaterStateReport() override {
    auto points = RetrievePoints();
    if (!points) return Fail(points.error());
    bool heating = points->heater_enabled || points->secondary_heater_enabled;
    return std::string(heating ? kStateHeat : kStateIdle);
  }

  Result<double> NumericSensorReport(std::string_view) override {
    auto points = RetrievePoints();
    if (!points) return Fail(points.error());
    return points->temperature;
  }

  Result<double> MeterReport(std::string_view unit) override {
    auto points = RetrievePoints();
    if (!points) return Fail(points.error());
    // The meter hands the unit on as the hub wrote it and accepts it in any
    // letter case, so it is matched the same way here.
    if (adapter::service::EqualFold(unit, kUnitWatt)) return points->momentary_power;
    if (adapter::service::EqualFold(unit, kUnitKilowattHour)) return points->cumulative_energy;
    return Fail(Errorf("controller: unknown unit: {}", unit));
  }

  adapter::records::ConnectivityDetails Connectivity() override {
    auto device = status_->Refresh();
    bool up = device && device->IsConnected() && !points_->IsFailing();
    return {
        std::string(up ? adapter::records::kConnectionStatusUp
                       : adapter::records::kConnectionStatusDown),
        std::nullopt,
        std::string(adapter::records::kConnectionQualityUndefined),
        std::string(adapter::records::kConnectionTypeIndirect),
    };
  }

  adapter::records::PingDetails Ping() override {
    // A ping always asks myUplink.
    status_->Reset();
    auto device = status_->Refresh();
    bool ok = device && device->IsConnected();
    return {std::string(ok ? adapter::records::kPingResultSuccess
                           : adapter::records::kPingResultFailed),
            {}};
  }

 private:
  // Writes the target setpoint only when one is known: a snapshot without
  // point "527" reads 0, and 0 is no temperature to heat water to.
  static void AddTargetSetpoint(myuplink::PointValues& values, double setpoint) {
    if (setpoint > 0) values[Id(myuplink::kPointTargetSetpoint)] = setpoint;
  }

  Result<myuplink::Points> RetrievePoints() {
    auto points = points_->Refresh();
    if (!points) return Fail("controller: failed to refresh points", points.error());
    return points;
  }

  Result<State> RetrieveState() const {
    State state;
    if (auto read = state_->State(state); !read) {
      return Fail("controller: failed to retrieve persisted state", read.error());
    }
    return state;
  }

  // The remembered setpoint of normal and external mode when there is one,
  // otherwise the heater's setpoint of the mode.
  Result<double> RetrieveSetpoint(Mode mode) {
    if (mode == Mode::kNormal || mode == Mode::kExternal) {
      auto state = RetrieveState();
      if (!state) return Fail(state.error());
      if (double remembered = state->Setpoint(mode); remembered > 0) return remembered;
    }
    auto points = RetrievePoints();
    if (!points) return Fail(points.error());
    return points->Setpoint(mode);
  }

  Status PersistSetpoint(Mode mode, double value) {
    if (mode != Mode::kNormal && mode != Mode::kExternal) return Ok();
    auto state = RetrieveState();
    if (!state) return Fail(state.error());
    state->SetSetpoint(mode, value);
    if (auto stored = state_->SetState(*state); !stored) {
      return Fail("controller: failed to persist state", stored.error());
    }
    return Ok();
  }

  // After a write: the cached points no longer hold, and myUplink gets time
  // to take the change before the next read.
  void Backoff() {
    points_->Reset();
    pause_(config_->GetMyUplinkBackoff());
  }

  const std::shared_ptr<config::Service> config_;
  const std::shared_ptr<adapter::ThingState> state_;
  const std::shared_ptr<myuplink::Client> client_;
  const std::string device_id_;
  const std::function<void(Duration)> pause_;
  std::unique_ptr<adapter::cache::Refresher<myuplink::Points>> points_;
  std::unique_ptr<adapter::cache::Refresher<myuplink::Device>> status_;
};

}  // namespace

std::vector<std::string> SupportedModeNames() {
  std::vector<std::string> names;
  for (Mode mode : kSupportedModes) names.emplace_back(myuplink::ModeName(mode));
  return names;
}

std::vector<std::string> SupportedSetpointNames() {
  std::vector<std::string> names;
  for (Mode mode : kSupportedSetpoints) names.emplace_back(myuplink::ModeName(mode));
  return names;
}

double State::Setpoint(Mode mode) const {
  switch (mode) {
    case Mode::kNormal:
      return normal_mode_setpoint;
    case Mode::kExternal:
      return external_mode_setpoint;
    default:
      return 0;
  }
}

void State::SetSetpoint(Mode mode, double value) {
  if (mode == Mode::kNormal) normal_mode_setpoint = value;
  if (mode == Mode::kExternal) external_mode_setpoint = value;
}

void State::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("normal_mode_setpoint").Double(normal_mode_setpoint);
  w.Key("external_mode_setpoint").Double(external_mode_setpoint);
  w.EndObject();
}

Status State::ReadJson(const nlohmann::json& j) {
  storage::MemberReader r(j, "State");
  r.Read("normal_mode_setpoint", normal_mode_setpoint)
      .Read("external_mode_setpoint", external_mode_setpoint);
  return r.Finish();
}

void Info::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("device_id").String(device_id);
  w.Key("product_id").String(product_id);
  w.Key("serial_number").String(serial_number);
  w.Key("firmware_version").String(firmware_version);
  w.EndObject();
}

Status Info::ReadJson(const nlohmann::json& j) {
  storage::MemberReader r(j, "Info");
  r.Read("device_id", device_id)
      .Read("product_id", product_id)
      .Read("serial_number", serial_number)
      .Read("firmware_version", firmware_version);
  return r.Finish();
}

bool Info::operator==(const Info& other) const {
  return device_id == other.device_id && product_id == other.product_id &&
         serial_number == other.serial_number && firmware_version == other.firmware_version;
}

Info NewInfo(const myuplink::Device& device) {
  Info info;
  info.device_id = device.id;
  info.product_id = device.product.name;
  info.serial_number = device.product.serial_number;
  info.firmware_version = device.current_fw_version;
  return info;
}

std::shared_ptr<Controller> NewController(std::shared_ptr<config::Service> config,
                                          std::shared_ptr<adapter::ThingState> state,
                                          std::shared_ptr<myuplink::Client> client,
                                          ControllerOptions options) {
  return std::make_shared<ControllerImpl>(std::move(config), std::move(state), std::move(client),
                                          std::move(options));
}

Result<std::vector<Info>> ExtractAvailableDevices(myuplink::Client& client) {
  auto systems = client.GetSystems();
  if (!systems) return Fail("kelvo: failed to load available devices", systems.error());
  std::vector<Info> infos;
  for (const auto& system : systems->systems) {
    for (const auto& device : system.devices) infos.push_back(NewInfo(device));
  }
  return infos;
}

}  // namespace kelvo::internal::kelvo
