/*
 * Models a fleet of electric water heaters whose tanks warm up and cool down, and renders them as
 * the JSON of an API with systems, devices and points. No thread drives the model: calls that read
 * or change a heater's state first run AdvanceLocked, which works off the time since the last such
 * call in short steps. Step switches the elements like a thermostat and updates temperature and
 * energy; Write and SetConnected change the settings that later steps follow. One mutex guards the
 * heaters and the time mark, and the private helpers that touch them rely on the caller holding
 * it.
 */
#include "tools/simulator/heaters.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/timestamp.h"

namespace kelvo::simulator {
namespace {

using nlohmann::json;

constexpr double kRoomTemperature = 20;
// The heater switches on this many degrees below the setpoint and off at the setpoint. With a
// setpoint of 55 it starts at 52 and stops at 55; without the gap it would toggle at nearly every
// step.
constexpr double kHysteresis = 3;
// The second element helps only while the water is more than this far below the setpoint.
constexpr double kSecondaryGap = 10;
// Heat lost per second as a share of the difference to the room: a tank at
// 60 degrees loses about one degree an hour.
constexpr double kLossPerSecond = 1.0 / (40.0 * 3600);
// Joules per litre and degree.
constexpr double kWaterHeatCapacity = 4186;
// Longest simulated step; shorter steps keep the thermostat's overshoot small.
constexpr double kMaxStepSeconds = 5;
// Simulated time caught up at once at most, so a long idle spell at a high
// time scale costs a bounded amount of work.
constexpr double kMaxCatchUpSeconds = 7 * 24 * 3600;

// The values are indexes into kModeTexts and also what points 406 and 500 report, so the two
// tables must stay in step. Modes 6 and 7 have a text but no constant, as no rule here treats them
// specially.
constexpr int64_t kModeTest = 0, kModeOff = 1, kModeSleep = 2, kModeEco = 3, kModeNormal = 4,
                  kModeExpress = 5, kModeExternal = 8, kModeLegionella = 9, kModeVacation = 10,
                  kModeBoost = 11;

constexpr std::array<std::string_view, 12> kModeTexts = {
    "Test",  "Off",      "Sleep",    "Eco",        "Normal",   "Express",
    "Smart", "Schedule", "External", "Legionella", "Vacation", "Boost",
};

// The kind decides how PointJson renders a point and how Write checks a value for it. Kinds shared
// by several points are told apart by id.
enum class Kind { kSetpoint, kMode, kPower, kEnergy, kWatts, kSwitch, kSerial, kTemperature };

struct PointDef {
  std::string_view id;
  std::string_view name;
  std::string_view unit;
  Kind kind;
  bool writable;
};

// The heater's points in the order it lists them.
constexpr std::array<PointDef, 13> kPoints = {{
    {"102", "Eco mode setpoint", "°C", Kind::kSetpoint, true},
    {"200", "Boost setpoint", "°C", Kind::kSetpoint, true},
    {"300", "Vacation setpoint", "°C", Kind::kSetpoint, true},
    {"303", "Energy total", "kWh", Kind::kEnergy, false},
    {"400", "Current power", "W", Kind::kWatts, false},
    {"406", "Current mode", "", Kind::kMode, false},
    {"500", "Operating mode", "", Kind::kMode, true},
    {"505", "Heating element 1", "", Kind::kSwitch, false},
    {"506", "Heating element 2", "", Kind::kSwitch, false},
    {"517", "Requested power", "", Kind::kPower, true},
    {"518", "Serial number", "", Kind::kSerial, false},
    {"527", "Target temperature", "°C", Kind::kSetpoint, true},
    {"528", "Water temperature", "°C", Kind::kTemperature, false},
}};

// Both ends are allowed. Write enforces these limits and PointJson reports them, so clients see
// the range that is really applied.
constexpr double kMinSetpoint = 10, kMaxSetpoint = 85;
constexpr int64_t kMaxPower = 3;

// Null for an unknown id. The pointer leads into a constant table and stays valid.
const PointDef* FindPoint(std::string_view id) {
  for (const PointDef& p : kPoints) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// `v` rounded to `decimals` places, as the nearest double to that decimal
// (so it prints as 48.3, not 48.300000000000004).
double Round(double v, int decimals) {
  // For 48.27 and one decimal: 482.7 rounds to 483, and 483 / 10 gives 48.3.
  double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// A written value as a number: JSON numbers, and texts that hold nothing
// but a number.
std::optional<double> NumberOf(const json& v) {
  // Booleans, null, arrays and objects fall through to no value. A text must be consumed to its
  // very end, so "55" counts, while "55 C" does not; texts such as "nan" and "inf" are refused by
  // the finite check.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The position in `texts` becomes the value, written as a text: the first entry gets "0".
json EnumValues(std::span<const std::string_view> texts) {
  json out = json::array();
  for (size_t i = 0; i < texts.size(); ++i) {
    out.push_back({{"value", std::to_string(i)}, {"text", texts[i]}, {"icon", ""}});
  }
  return out;
}

std::string NowStamp() {
  return FormatTimeMillis(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      std::chrono::seconds(0));
}

}  // namespace

std::vector<HeaterSetup> DefaultHeaters(int count) {
  struct Variant {
    double litres, temperature, energy, setpoint;
    int64_t mode, power;
  };
  // A heater heating in normal mode, one in eco mode and one switched off
  // (external mode without power, as the service writes it), then again.
  constexpr std::array<Variant, 3> kVariants = {{
      {80, 48, 1234.5, 55, kModeNormal, 3},
      {120, 57, 987.25, 60, kModeEco, 3},
      {200, 62, 4321, 65, kModeExternal, 0},
  }};
  std::vector<HeaterSetup> out;
  // The count is forced into 1..9, so zero or a negative number still gives one heater.
  for (int i = 1; i <= std::clamp(count, 1, 9); ++i) {
    // The variants repeat: heaters 1, 4 and 7 share the first. The first two heaters belong to one
    // system and all later ones to the other.
    const Variant& v = kVariants[(i - 1) % kVariants.size()];
    bool home = i <= 2;
    out.push_back({
        .id = fmt::format("sim-heater-{}", i),
        .serial_number = fmt::format("SIM{:06}", 100 + i),
        .product_name = fmt::format("Simulated water heater {} L", v.litres),
        .firmware = "1.4.2",
        .system_id = home ? "sim-system-home" : "sim-system-cabin",
        .system_name = home ? "Home" : "Cabin",
        .tank_litres = v.litres,
        .temperature = v.temperature,
        .energy_kwh = v.energy,
        .mode = v.mode,
        .requested_power = v.power,
        .target_setpoint = v.setpoint,
    });
  }
  return out;
}

// A negative time scale becomes 0, which freezes the simulated water. An empty `now` falls back to
// the steady clock; a caller can pass its own clock to control how time passes.
Fleet::Fleet(std::vector<HeaterSetup> heaters, double time_scale, SteadyClock now)
    : time_scale_(std::max(0.0, time_scale)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {
  for (HeaterSetup& setup : heaters) {
    Heater h;
    h.temperature = setup.temperature;
    h.energy_kwh = setup.energy_kwh;
    h.mode = setup.mode;
    h.requested_power = setup.requested_power;
    h.target_setpoint = setup.target_setpoint;
    h.setup = std::move(setup);
    heaters_.push_back(std::move(h));
  }
  last_advance_ = now_();
  std::lock_guard lock(mu_);
  // A step of zero seconds moves neither temperature nor energy but sets the elements, so the
  // first answer already shows the right power. A default heater at 48 degrees with setpoint 55 is
  // below 52 and starts out heating.
  for (Heater& h : heaters_) Step(h, 0);
}

// The ids do not change after construction, so neither this nor DeviceIds needs to advance the
// simulation.
bool Fleet::Has(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(heaters_, [&](const Heater& h) { return h.setup.id == device_id; });
}

std::vector<std::string> Fleet::DeviceIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Heater& h : heaters_) out.push_back(h.setup.id);
  return out;
}

json Fleet::Systems() {
  std::lock_guard lock(mu_);
  AdvanceLocked();
  json systems = json::array();
  for (const Heater& h : heaters_) {
    // Heaters are grouped by system id in the order they first appear. The search is linear, which
    // is fine for a handful of heaters.
    auto it = std::ranges::find_if(
        systems, [&](const json& s) { return s["systemId"] == h.setup.system_id; });
    if (it == systems.end()) {
      systems.push_back({{"systemId", h.setup.system_id},
                         {"name", h.setup.system_name},
                         {"securityLevel", "admin"},
                         {"hasAlarm", false},
                         {"country", "Sweden"},
                         {"devices", json::array()}});
      // The push may have moved the array's storage, so the iterator is taken anew and points at
      // the system just added.
      it = systems.end() - 1;
    }
    (*it)["devices"].push_back(DeviceJson(h));
  }
  // The initialiser list is evaluated from left to right, so the size is read before `systems` is
  // moved away.
  return {{"page", 1},
          {"itemsPerPage", 10},
          {"numItems", systems.size()},
          {"systems", std::move(systems)}};
}

std::optional<json> Fleet::Device(std::string_view device_id) {
  std::lock_guard lock(mu_);
  AdvanceLocked();
  Heater* h = FindLocked(device_id);
  if (h == nullptr) return std::nullopt;
  return DeviceJson(*h);
}

std::optional<json> Fleet::Points(std::string_view device_id,
                                  const std::optional<std::vector<std::string>>& parameter_ids) {
  std::lock_guard lock(mu_);
  AdvanceLocked();
  Heater* h = FindLocked(device_id);
  if (h == nullptr) return std::nullopt;
  // One stamp for the whole answer, so all its points appear to be measured at the same moment.
  const std::string stamp = NowStamp();
  json out = json::array();
  // Walking the table fixes the order of the answer, whatever the order of the request. Ids that
  // do not exist are left out silently; an empty list of ids gives an empty array, while no list
  // at all gives every point.
  for (const PointDef& p : kPoints) {
    if (parameter_ids && std::ranges::find(*parameter_ids, p.id) == parameter_ids->end()) continue;
    out.push_back(PointJson(*h, p.id, stamp));
  }
  return out;
}

Status Fleet::Write(std::string_view device_id, const json& values) {
  std::lock_guard lock(mu_);
  // The time up to now is simulated with the old settings before new ones are applied. Otherwise a
  // mode written now would act on the past as well.
  AdvanceLocked();
  Heater* h = FindLocked(device_id);
  if (h == nullptr) return Fail(Errorf("unknown device {}", device_id));
  if (!values.is_object()) return Fail("the body must be a JSON object");
  if (values.empty()) return Fail("no points to write");
  // Changes go to a copy that replaces the heater only after every value has passed, so a request
  // with one bad point changes nothing. Writing 527 as 60 together with 500 as 99 fails and leaves
  // the setpoint as it was.
  Heater changed = *h;
  for (const auto& [id, value] : values.items()) {
    const PointDef* p = FindPoint(id);
    if (p == nullptr) return Fail(Errorf("unknown point {}", id));
    if (!p->writable) return Fail(Errorf("point {} is not writable", id));
    std::optional<double> v = NumberOf(value);
    if (!v) return Fail(Errorf("point {}: value {} is not a number", id, value.dump()));
    switch (p->kind) {
      case Kind::kSetpoint: {
        if (*v < kMinSetpoint || *v > kMaxSetpoint) {
          return Fail(Errorf("point {}: {} is outside {}..{}", id, *v, kMinSetpoint, kMaxSetpoint));
        }
        // The last branch stands for 527, the only other writable setpoint. A new setpoint point
        // needs its own case here and in PointJson.
        double& target = id == "102"   ? changed.eco_setpoint
                         : id == "200" ? changed.boost_setpoint
                         : id == "300" ? changed.vacation_setpoint
                                       : changed.target_setpoint;
        target = *v;
        break;
      }
      case Kind::kMode:
      case Kind::kPower: {
        // Modes run from 0 to 11, the last index of the text table. This bound is what keeps the
        // lookups in kModeTexts within the array after a write.
        int64_t max =
            p->kind == Kind::kMode ? static_cast<int64_t>(kModeTexts.size()) - 1 : kMaxPower;
        // Numbers arrive as double, so 3 and 3.0 are both accepted and 2.5 is refused.
        if (*v != std::floor(*v) || *v < 0 || *v > static_cast<double>(max)) {
          return Fail(Errorf("point {}: {} is not a whole number in 0..{}", id, *v, max));
        }
        (p->kind == Kind::kMode ? changed.mode : changed.requested_power) =
            static_cast<int64_t>(*v);
        break;
      }
      default:
        return Fail(Errorf("point {} is not writable", id));
    }
  }
  *h = changed;
  // Switches the elements to the new settings right away without letting time pass, so a read that
  // follows shows their effect.
  Step(*h, 0);
  return Ok();
}

bool Fleet::SetConnected(std::string_view device_id, bool connected) {
  std::lock_guard lock(mu_);
  // Time up to now still counts under the old connection state; only what comes after is affected
  // by the change.
  AdvanceLocked();
  // An empty id means every heater and succeeds even when there are none.
  if (device_id.empty()) {
    for (Heater& h : heaters_) h.connected = connected;
    return true;
  }
  Heater* h = FindLocked(device_id);
  if (h == nullptr) return false;
  h->connected = connected;
  return true;
}

json Fleet::State() {
  std::lock_guard lock(mu_);
  AdvanceLocked();
  json out = json::array();
  for (const Heater& h : heaters_) {
    // Rounding affects only what is reported; the model keeps its full precision.
    out.push_back({{"id", h.setup.id},
                   {"connected", h.connected},
                   {"mode", kModeTexts[static_cast<size_t>(h.mode)]},
                   {"requested_power", h.requested_power},
                   {"temperature", Round(h.temperature, 2)},
                   {"setpoint", ActiveSetpoint(h)},
                   {"target_setpoint", h.target_setpoint},
                   {"eco_setpoint", h.eco_setpoint},
                   {"boost_setpoint", h.boost_setpoint},
                   {"vacation_setpoint", h.vacation_setpoint},
                   {"power_w", PowerWatts(h)},
                   {"energy_kwh", Round(h.energy_kwh, 3)}});
  }
  return out;
}

// Brings all connected heaters up to the present. The caller must hold `mu_`. At a time scale of
// 60, a call 0.2 seconds after the last one covers 12 simulated seconds, done as steps of 5, 5 and
// 2.
void Fleet::AdvanceLocked() {
  auto now = now_();
  double seconds = std::chrono::duration<double>(now - last_advance_).count() * time_scale_;
  last_advance_ = now;
  // The lower bound guards against a supplied clock that goes back. The upper one limits a call to
  // 604800 / 5 = 120960 steps per heater; time beyond it is dropped, since the mark has already
  // moved on.
  seconds = std::clamp(seconds, 0.0, kMaxCatchUpSeconds);
  for (Heater& h : heaters_) {
    // A disconnected heater stands still: its temperature and energy do not change. The time mark
    // moves on regardless, so it does not catch up once it is connected again.
    if (!h.connected) continue;
    double left = seconds;
    // The body runs at least once, even for zero seconds, so the elements are switched to match
    // the current settings in any case.
    do {
      double step = std::min(left, kMaxStepSeconds);
      Step(h, step);
      left -= step;
    } while (left > 0);
  }
}

// The temperature that the thermostat aims for in the present mode. Eco, vacation and boost have
// setpoints of their own; the other modes share the target setpoint.
double Fleet::ActiveSetpoint(const Heater& h) {
  switch (h.mode) {
    case kModeEco:
      return h.eco_setpoint;
    case kModeVacation:
      return h.vacation_setpoint;
    case kModeBoost:
      return h.boost_setpoint;
    case kModeLegionella:
      // At least 65 degrees in this mode: a target of 55 is raised to 65, one of 70 stays.
      return std::max(h.target_setpoint, 65.0);
    default:
      return h.target_setpoint;
  }
}

// Whether the mode lets the elements run at all; Step still decides by temperature. Normal and
// external mode also need a requested power above 0, which is how external mode with power 0 acts
// as switched off. The remaining modes ignore the requested power.
bool Fleet::MayHeat(const Heater& h) {
  switch (h.mode) {
    case kModeTest:
    case kModeOff:
    case kModeSleep:
      return false;
    case kModeNormal:
    case kModeExternal:
      return h.requested_power > 0;
    default:
      return true;
  }
}

double Fleet::PowerWatts(const Heater& h) {
  return (h.element_on ? h.setup.element_watts : 0) +
         (h.secondary_on ? h.setup.secondary_watts : 0);
}

// Switches the elements as the thermostat would now, then lets `seconds` of
// simulated time pass with them.
void Fleet::Step(Heater& h, double seconds) {
  // Between the two thresholds neither branch changes anything, so the element keeps its last
  // state. With setpoint 55, water at 53 goes on heating if it was heating and stays off if it was
  // not.
  double setpoint = ActiveSetpoint(h);
  if (!MayHeat(h)) {
    h.element_on = false;
  } else if (h.element_on) {
    if (h.temperature >= setpoint) h.element_on = false;
  } else if (h.temperature <= setpoint - kHysteresis) {
    h.element_on = true;
  }
  // The second element never runs alone. In boost and express mode it runs whenever the first
  // does; otherwise with setpoint 60 it helps at 49 degrees, a gap of 11, and stops at 50.
  h.secondary_on = h.element_on && (h.mode == kModeBoost || h.mode == kModeExpress ||
                                    setpoint - h.temperature > kSecondaryGap);
  // Read after the switching above, so energy and heat follow the new state of the elements for
  // the whole step.
  double watts = PowerWatts(h);
  // Watts times seconds are joules, and 3.6e6 joules make one kWh: 1000 W for 5 seconds add about
  // 0.0014 kWh.
  h.energy_kwh += watts * seconds / 3.6e6;
  // Heat gained less heat lost, both from the temperature at the start of the step. In 80 litres,
  // 1000 W for 5 seconds add 5000 / 334880, about 0.015 degrees, while water at 48 degrees loses
  // about 0.001. Water colder than the room warms up, as the loss turns negative.
  h.temperature += watts * seconds / (h.setup.tank_litres * kWaterHeatCapacity) -
                   (h.temperature - kRoomTemperature) * kLossPerSecond * seconds;
}

// Null for an unknown id. The pointer leads into `heaters_`, so it may be used only while the
// caller holds the lock.
Fleet::Heater* Fleet::FindLocked(std::string_view device_id) {
  for (Heater& h : heaters_) {
    if (h.setup.id == device_id) return &h;
  }
  return nullptr;
}

json Fleet::DeviceJson(const Heater& h) {
  return {{"id", h.setup.id},
          {"connectionState", h.connected ? "Connected" : "Disconnected"},
          {"currentFwVersion", h.setup.firmware},
          {"product", {{"serialNumber", h.setup.serial_number}, {"name", h.setup.product_name}}}};
}

json Fleet::PointJson(const Heater& h, std::string_view id, const std::string& stamp) {
  // Not checked for null: `id` must come from kPoints, as it does in Points.
  const PointDef& p = *FindPoint(id);
  json out = {{"category", h.setup.product_name},
              {"parameterId", p.id},
              {"parameterName", p.name},
              {"parameterUnit", p.unit},
              {"writable", p.writable},
              {"timestamp", stamp},
              {"minValue", nullptr},
              {"maxValue", nullptr},
              {"stepValue", 1},
              {"enumValues", json::array()},
              {"scaleValue", "1"}};
  // A number and a text go out for every point. The serial number has only a text, so its value
  // stays 0.
  double value = 0;
  std::string text;
  switch (p.kind) {
    case Kind::kSetpoint:
      value = id == "102"   ? h.eco_setpoint
              : id == "200" ? h.boost_setpoint
              : id == "300" ? h.vacation_setpoint
                            : h.target_setpoint;
      out["minValue"] = kMinSetpoint;
      out["maxValue"] = kMaxSetpoint;
      out["stepValue"] = 0.5;
      text = fmt::format("{}{}", value, p.unit);
      break;
    case Kind::kTemperature:
      value = Round(h.temperature, 1);
      text = fmt::format("{}{}", value, p.unit);
      break;
    case Kind::kEnergy:
      value = Round(h.energy_kwh, 2);
      text = fmt::format("{}{}", value, p.unit);
      break;
    case Kind::kWatts:
      value = PowerWatts(h);
      text = fmt::format("{}{}", value, p.unit);
      break;
    case Kind::kMode:
      value = static_cast<double>(h.mode);
      text = std::string(kModeTexts[static_cast<size_t>(h.mode)]);
      out["enumValues"] = EnumValues(kModeTexts);
      // Points 406 and 500 both show the current mode, but only the writable one gets limits.
      if (p.writable) {
        out["minValue"] = 0;
        out["maxValue"] = kModeTexts.size() - 1;
      }
      break;
    case Kind::kPower:
      value = static_cast<double>(h.requested_power);
      text = std::to_string(h.requested_power);
      out["minValue"] = 0;
      out["maxValue"] = kMaxPower;
      break;
    case Kind::kSwitch: {
      // 505 is the first element; the only other switch, 506, is the second.
      bool on = id == "505" ? h.element_on : h.secondary_on;
      constexpr std::array<std::string_view, 2> kOffOn = {"Off", "On"};
      value = on ? 1 : 0;
      text = std::string(kOffOn[on ? 1 : 0]);
      out["enumValues"] = EnumValues(kOffOn);
      break;
    }
    case Kind::kSerial:
      text = h.setup.serial_number;
      break;
  }
  out["value"] = value;
  out["strVal"] = text;
  return out;
}

}  // namespace kelvo::simulator
