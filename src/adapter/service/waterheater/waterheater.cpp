/*
 * Implements the water heater service on top of a Controller. Commands come in through the routes,
 * which find the service by topic, act on the controller through it and then force a report; the
 * periodic task calls the same send methods unforced, so there the reporting cache decides what
 * goes out. Requested names are first matched without letter case against the lists read from the
 * description, and the controller gets the spelling found there. One mutex spans each send and
 * each set operation, and a report is recorded in the cache after its publish has succeeded.
 */
#include "adapter/service/waterheater/waterheater.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "adapter/routes.h"
#include "adapter/service.h"
#include "adapter/service/unit.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "router/handler.h"
#include "router/voter.h"
#include "storage/json_members.h"

namespace kelvo::adapter::service::waterheater {
namespace {

using json = nlohmann::json;

// These strings are both the message types on the bus and the keys under which the cache records
// the reports, so each kind of report is tracked apart from the others.
constexpr std::string_view kModeReport = "evt.mode.report";
constexpr std::string_view kSetpointReport = "evt.setpoint.report";
constexpr std::string_view kStateReport = "evt.state.report";

// Description() writes the properties under these keys and the WaterHeater constructor reads them
// back, so a change here also affects descriptions that were written earlier.
constexpr char kSupportedModes[] = "sup_modes";
constexpr char kSupportedSetpoints[] = "sup_setpoints";
constexpr char kSupportedStates[] = "sup_states";
constexpr char kSupportedStep[] = "sup_step";
// An object of ranges by setpoint name; the key after it holds the single range for setpoints that
// have no entry here.
constexpr char kSupportedRanges[] = "sup_ranges";
constexpr char kSupportedRange[] = "sup_range";

// Shared by Description() and the WaterHeater constructor, so a description put together by hand
// ends up with the same interfaces. The order matters to readers of the description: missing
// interfaces are appended in the order of this list.
const std::vector<records::Interface>& RequiredInterfaces() {
  static const std::vector<records::Interface> interfaces = {
      {"in", "cmd.mode.get_report", "null", "1"},  {"in", "cmd.mode.set", "string", "1"},
      {"out", "evt.mode.report", "string", "1"},   {"in", "cmd.setpoint.get_report", "string", "1"},
      {"in", "cmd.setpoint.set", "str_map", "1"},  {"out", "evt.setpoint.report", "str_map", "1"},
      {"in", "cmd.state.get_report", "null", "1"}, {"out", "evt.state.report", "string", "1"},
      {"out", "evt.error.report", "string", "1"},
  };
  return interfaces;
}

// Uses the member names that DecodeRange reads, so a range put into a description comes back
// unchanged.
json RangeJson(const Range& range) { return json{{"min", range.min}, {"max", range.max}}; }

// A range as stored in the description; nullopt when `j` does not hold
// one. A missing limit is 0, as a decoded record leaves it.
std::optional<Range> DecodeRange(const json& j) {
  Range range;
  storage::MemberReader reader(j, "Range");
  reader.Read("min", range.min).Read("max", range.max);
  // A limit of the wrong type shows up in Finish(). A range such as {"min":"20"} therefore gives
  // nullopt and not a range that starts at 0.
  if (!j.is_object() || !reader.Finish()) return std::nullopt;
  return range;
}

// Keeps no copy of the heater's current mode, state or setpoints: each report asks the controller
// anew. The lists, step and ranges are filled in by the constructor and not changed afterwards,
// which is why the Supported* methods read them without taking mu_.
class WaterHeater : public ServiceBase, public Service {
 public:
  WaterHeater(std::shared_ptr<Publisher> publisher, WaterHeaterConfig config,
              std::shared_ptr<Clock> clock)
      : ServiceBase(std::move(publisher), std::move(config.description)),
        controller_(std::move(config.controller)),
        cache_(cache::NewReportingCache(std::move(clock))),
        strategy_(config.reporting_strategy ? std::move(*config.reporting_strategy)
                                            : cache::ReportWhenChanged()) {
    // Edits the description held by ServiceBase. config.description has been moved from by now and
    // must not be read in this body.
    records::Service& spec = MutableDescription();
    // Overwrites whatever name the caller gave, since TaskReporting asks the adapter for services
    // by this name.
    spec.name = std::string(kServiceName);
    // Adds what is missing and keeps what is there: a description with one foreign interface and
    // "cmd.mode.set" ends up with ten, not eleven.
    spec.EnsureInterfaces(RequiredInterfaces());
    // The description does not change from here on, so its properties are
    // read once.
    modes_ = spec.PropertyStrings(kSupportedModes);
    setpoints_ = spec.PropertyStrings(kSupportedSetpoints);
    states_ = spec.PropertyStrings(kSupportedStates);
    // Stays empty when the description has no step; NormalizeValue then leaves values unrounded.
    step_ = spec.PropertyFloat(kSupportedStep);
    spec.PropertyObject(kSupportedRanges, [this](const json& ranges) -> Status {
      if (!ranges.is_object()) return Ok();
      // The names are stored as written, while NormalizeValue looks them up by the canonical
      // setpoint name. A key must therefore have the same spelling, letter case included, as the
      // entry in sup_setpoints.
      for (const auto& [name, j] : ranges.items()) {
        if (std::optional<Range> range = DecodeRange(j)) ranges_.emplace(name, *range);
      }
      return Ok();
    });
    spec.PropertyObject(kSupportedRange, [this](const json& j) -> Status {
      range_ = DecodeRange(j);
      return Ok();
    });
  }

  // The methods from here to Topic() hand over to ServiceBase and do not take mu_. The operations
  // below rely on that, as they call Name() and SendMessage() while holding the mutex, which is
  // not recursive.
  std::string Name() const override { return ServiceBase::Name(); }
  Status SendMessage(bus::VexaMessage message) override {
    return ServiceBase::SendMessage(std::move(message));
  }
  records::Service Description() const override { return ServiceBase::Description(); }
  std::string Topic() const override { return ServiceBase::Topic(); }

  // The controller is asked before the cache, even for an unforced report, because the cache needs
  // the current value to decide. The mode is published as the controller names it, without
  // matching it against modes_.
  Result<bool> SendModeReport(bool force) override {
    std::lock_guard lock(mu_);
    Result<std::string> mode = controller_->WaterHeaterModeReport();
    if (!mode) return Fail(fmt::format("{}: failed to retrieve mode report", Name()), mode.error());
    return SendNameReport(kModeReport, *mode, force, "mode");
  }

  Result<bool> SendStateReport(bool force) override {
    std::lock_guard lock(mu_);
    Result<std::string> state = controller_->WaterHeaterStateReport();
    if (!state) {
      return Fail(fmt::format("{}: failed to retrieve state report", Name()), state.error());
    }
    return SendNameReport(kStateReport, *state, force, "state");
  }

  // Accepts the name in any letter case, but the controller, the payload and the storage hint get
  // the canonical one. A result of false means that the strategy did not ask for the report; an
  // error means that nothing was published.
  Result<bool> SendSetpointReport(std::string_view setpoint, bool force) override {
    std::lock_guard lock(mu_);
    std::optional<std::string> name = MatchFold(setpoint, setpoints_);
    if (!name) return Fail(fmt::format("{}: setpoint mode is unsupported: {}", Name(), setpoint));
    Result<SetpointValue> reported = controller_->WaterHeaterSetpointReport(*name);
    if (!reported) {
      return Fail(fmt::format("{}: failed to retrieve setpoint report for mode {}", Name(), *name),
                  reported.error());
    }
    // The cache is keyed by the name as it was asked for, and compares the
    // number only.
    if (!force && !cache_->ReportRequired(strategy_, kSetpointReport, setpoint, reported->value)) {
      return false;
    }
    // Serialized before a message exists, so a value that JSON cannot hold, such as NaN, ends here
    // with nothing published and nothing recorded.
    Result<std::string> value = Setpoint{*name, reported->value, reported->unit}.SerializeToJson();
    if (!value) return Fail(Name(), value.error());
    bus::VexaMessage message = bus::NewObjectMessage(
        std::string(kSetpointReport), std::string(kServiceName), bus::RawJson{std::move(*value)});
    message.WithStorageStrategy("aggregate", *name);
    // Must come before Reported(): after a failed publish the cache still holds the old entry, and
    // the next unforced call tries again.
    if (Status sent = SendMessage(std::move(message)); !sent) return Fail(Name(), sent.error());
    cache_->Reported(kSetpointReport, setpoint, reported->value);
    return true;
  }

  // Publishes nothing itself; the "cmd.mode.set" route sends the reports afterwards. An unknown
  // mode is refused before the controller is called.
  Status SetMode(std::string_view mode) override {
    std::lock_guard lock(mu_);
    // MatchFold gives the first match in list order, so of two entries that differ in letter case
    // alone the earlier one is used.
    std::optional<std::string> name = MatchFold(mode, modes_);
    if (!name) return Fail(fmt::format("{}: mode is unsupported: {}", Name(), mode));
    if (Status set = controller_->SetWaterHeaterMode(*name); !set) {
      return Fail(fmt::format("{}: failed to set mode {}", Name(), *name), set.error());
    }
    return Ok();
  }

  // The name is resolved first because the range depends on it. The unit goes on to the controller
  // as given and plays no part in the checks.
  Status SetSetpoint(std::string_view setpoint, double value, std::string_view unit) override {
    std::lock_guard lock(mu_);
    std::optional<std::string> name = MatchFold(setpoint, setpoints_);
    if (!name) return Fail(fmt::format("{}: setpoint mode is unsupported: {}", Name(), setpoint));
    Result<double> normalized = NormalizeValue(*name, value);
    if (!normalized) {
      return Fail(fmt::format("{}: setpoint value is incorrect", Name()), normalized.error());
    }
    // Sends the normalized value, not the requested one: with a step of 1, 59.6 for "vacation"
    // reaches the controller as 60.
    if (Status set = controller_->SetWaterHeaterSetpoint(*name, *normalized, unit); !set) {
      return Fail(fmt::format("{}: failed to set setpoint for mode {} for value {:.1f}", Name(),
                              *name, *normalized),
                  set.error());
    }
    return Ok();
  }

  std::vector<std::string> SupportedModes() const override { return modes_; }
  std::vector<std::string> SupportedSetpoints() const override { return setpoints_; }
  std::vector<std::string> SupportedStates() const override { return states_; }
  bool SupportsSetpoint(std::string_view setpoint) const override {
    return MatchFold(setpoint, setpoints_).has_value();
  }

 private:
  // The mode and state reports: one name as a string value. Runs under mu_.
  Result<bool> SendNameReport(std::string_view type, const std::string& value, bool force,
                              std::string_view what) {
    // There is one mode and one state per service, so the type alone tells these cache entries
    // apart and no setpoint name is needed.
    if (!force && !cache_->ReportRequired(strategy_, type, "", value)) return false;
    Status sent =
        SendMessage(bus::NewStringMessage(std::string(type), std::string(kServiceName), value));
    if (!sent) return Fail(fmt::format("{}: failed to send {} report", Name(), what), sent.error());
    // Recorded for forced reports too. An unforced call that follows a command's answer then finds
    // the value known, and by default does not send it again.
    cache_->Reported(type, "", value);
    return true;
  }

  // Rounds `value` to the supported step and checks it against the range of
  // setpoint `name` (canonical), or the common range when it has none.
  Result<double> NormalizeValue(const std::string& name, double value) const {
    // Rounds to the nearest multiple, halves away from zero: with a step of 0.5, 120.3 is 240.6
    // steps, which become 241 and give 120.5. The guards skip a missing, non-finite, zero or
    // negative step, so there is no division by zero.
    if (step_ && std::isfinite(*step_) && *step_ > 0) value = std::round(value / *step_) * *step_;
    // No limit lets a value that is not a number through, and the device
    // would take it as it is.
    if (!std::isfinite(value)) {
      // A finite request can end here as well: 1.7e308 / 0.5 overflows to infinity in the rounding
      // above, so this check has to stay behind it.
      return Fail(fmt::format("{}: value {:.1f} is not a finite number", Name(), value));
    }

    std::optional<Range> range = range_;
    // A setpoint's own range replaces the common one; the two are not combined, so it may also be
    // the wider of the two.
    if (auto it = ranges_.find(name); it != ranges_.end()) range = it->second;
    // Both limits are allowed values, and the rounded value is compared: with a step of 1 and a
    // maximum of 85, 85.4 passes as 85 while 85.5 becomes 86 and is refused.
    if (range && (value < range->min || value > range->max)) {
      return Fail(fmt::format("{}: value {:.1f} is out of range {:.1f} - {:.1f} for mode {}",
                              Name(), value, range->min, range->max, name));
    }
    return value;
  }

  // Must not be null, as the methods call it without a check.
  const std::shared_ptr<Controller> controller_;
  // Held across each whole operation, controller calls included, so that the
  // cache's ask-publish-record steps of one report are not interleaved.
  std::mutex mu_;
  const std::unique_ptr<cache::ReportingCache> cache_;
  const cache::ReportingStrategy strategy_;
  // The spellings in these lists are the canonical ones: MatchFold returns them and the controller
  // receives them.
  std::vector<std::string> modes_;
  std::vector<std::string> setpoints_;
  std::vector<std::string> states_;
  std::optional<double> step_;
  // Per setpoint name, and for the setpoints without an entry.
  std::map<std::string, Range> ranges_;
  std::optional<Range> range_;
};

using Reply = Result<std::optional<bus::VexaMessage>>;

// The water heater service that the message's topic names.
Result<std::shared_ptr<Service>> FindService(const Adapter& adapter, const bus::Message& message) {
  std::shared_ptr<adapter::Service> found = adapter.ServiceByTopic(message.topic);
  if (!found) {
    return Fail(
        fmt::format("adapter: service not found under the provided address: {}", message.topic));
  }
  // The cast gives null for a service of another kind, so a wrong topic is told apart from one
  // where nothing is found.
  auto service = std::dynamic_pointer_cast<Service>(found);
  if (!service) {
    return Fail(fmt::format("adapter: incorrect service found under the provided address: {}",
                            message.topic));
  }
  return service;
}

// Wraps `handle` with the lookup of its service. `handle` reports success or failure only; the
// reports go out through the service itself, so a success returns no reply message here.
router::Routing Route(std::shared_ptr<Adapter> adapter, std::string type,
                      std::function<Status(Service&, const bus::VexaMessage&)> handle) {
  auto process = [adapter = std::move(adapter),
                  handle = std::move(handle)](const bus::Message& message) -> Reply {
    Result<std::shared_ptr<Service>> service = FindService(*adapter, message);
    if (!service) return Fail(service.error());
    // The voters let only messages with an envelope through.
    if (Status handled = handle(**service, *message.payload); !handled) {
      return Fail(handled.error());
    }
    return std::nullopt;
  };
  // These voters look at the service and type named in the message, not at its topic. A message
  // can thus pass them and still arrive on the topic of another service, which FindService then
  // refuses.
  return router::NewRouting(router::NewMessageHandler(std::move(process)),
                            router::ForService(std::string(kServiceName)),
                            router::ForType(std::move(type)));
}

// The mode or setpoint name carried as the message's string value.
Result<std::string> NameValue(const bus::VexaMessage& message) {
  Result<std::string> name = message.GetStringValue();
  if (!name) return Fail("adapter: provided mode has an incorrect format", name.error());
  return name;
}

Result<Setpoint> SetpointValueOf(const bus::VexaMessage& message) {
  constexpr char kIncorrect[] = "adapter: provided setpoint object has an incorrect format";
  json j;
  // The raw text is then the string itself and not JSON source, so it is wrapped as a JSON string
  // without parsing. DecodeSetpoint refuses it because it is not an object.
  if (message.value_obj_is_string) {
    j = message.GetRawObjectValue();
  } else if (message.GetRawObjectValue().empty()) {
    // Not an "object" message, or one without a value.
    return Fail(kIncorrect, Error("json: unexpected end of JSON input"));
  } else {
    try {
      j = json::parse(message.GetRawObjectValue());
    } catch (const json::exception& e) {
      return Fail(kIncorrect, Error(e.what()));
    }
  }
  // A missing "type" is no error at this point; it stays empty and SetSetpoint refuses it as an
  // unsupported setpoint.
  Result<Setpoint> setpoint = DecodeSetpoint(j);
  if (!setpoint) return Fail(kIncorrect, setpoint.error());
  return setpoint;
}

// Forced, because a command is answered even when the value has not changed. The bool can be
// dropped: a forced send either publishes or fails.
Status SendModeReport(Service& service) {
  if (auto sent = service.SendModeReport(true); !sent) {
    return Fail("adapter: failed to send water heater mode report", sent.error());
  }
  return Ok();
}

Status SendSetpointReport(Service& service, std::string_view setpoint) {
  if (auto sent = service.SendSetpointReport(setpoint, true); !sent) {
    return Fail("adapter: failed to send water heater setpoint report", sent.error());
  }
  return Ok();
}

// Sends the unforced reports in the order mode, setpoints, state. Each failure is logged and the
// next report still gets its turn. A heater that lists no modes or no states is not asked for
// them.
void ReportPeriodically(Service& service) {
  if (!service.SupportedModes().empty()) {
    if (auto sent = service.SendModeReport(false); !sent) {
      log::Error("adapter: failed to send water heater mode report", {{"error", sent.error()}});
    }
  }
  for (const std::string& setpoint : service.SupportedSetpoints()) {
    if (auto sent = service.SendSetpointReport(setpoint, false); !sent) {
      log::Error(
          fmt::format("adapter: failed to send water heater setpoint report for mode {}", setpoint),
          {{"error", sent.error()}});
    }
  }
  if (!service.SupportedStates().empty()) {
    if (auto sent = service.SendStateReport(false); !sent) {
      log::Error("adapter: failed to send water heater state report", {{"error", sent.error()}});
    }
  }
}

}  // namespace

void Setpoint::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("type").String(type);
  w.Key("temp").Double(temperature);
  w.Key("unit").String(unit);
  w.EndObject();
}

Result<std::string> Setpoint::SerializeToJson() const {
  JsonWriter w;
  WriteJson(w);
  // A temperature that is not finite comes out here as an error, not as text.
  return w.Finish();
}

// Unknown members are ignored and missing ones keep their defaults: {"temp":55.5} gives 55.5 with
// an empty type and unit.
Result<Setpoint> DecodeSetpoint(const nlohmann::json& j) {
  Setpoint setpoint;
  storage::MemberReader reader(j, "Setpoint");
  reader.Read("type", setpoint.type).Read("temp", setpoint.temperature).Read("unit", setpoint.unit);
  if (Status read = reader.Finish(); !read) return Fail(read.error());
  return setpoint;
}

records::Service Description(
    std::string_view adapter_name, std::string_view adapter_address, std::string_view thing_address,
    std::optional<std::vector<std::string>> groups, std::vector<std::string> supported_modes,
    std::vector<std::string> supported_setpoints, std::vector<std::string> supported_states,
    std::optional<Range> supported_range,
    std::optional<std::map<std::string, Range>> supported_ranges, double step) {
  records::Service spec;
  spec.name = std::string(kServiceName);
  spec.address = fmt::format("/rt:dev/rn:{}/ad:{}/sv:{}/ad:{}", adapter_name, adapter_address,
                             kServiceName, thing_address);
  spec.groups = std::move(groups);
  spec.enabled = true;
  records::Properties props;
  props[kSupportedModes] = std::move(supported_modes);
  props[kSupportedSetpoints] = std::move(supported_setpoints);
  props[kSupportedStates] = std::move(supported_states);
  // Written even when it is 0, which NormalizeValue takes as no rounding.
  props[kSupportedStep] = step;
  if (supported_ranges) {
    // Starts as an object so that an empty map is written as {} and not as null.
    json ranges = json::object();
    for (const auto& [name, range] : *supported_ranges) ranges[name] = RangeJson(range);
    props[kSupportedRanges] = std::move(ranges);
  }
  if (supported_range) props[kSupportedRange] = RangeJson(*supported_range);
  spec.props = std::move(props);
  spec.interfaces = RequiredInterfaces();
  return spec;
}

std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher, WaterHeaterConfig config,
                                    std::shared_ptr<Clock> clock) {
  return std::make_shared<WaterHeater>(std::move(publisher), std::move(config), std::move(clock));
}

std::vector<router::Routing> RouteService(std::shared_ptr<Adapter> adapter) {
  std::vector<router::Routing> routes;
  // Sets the mode, reports it as read back from the controller, then reports the setpoint if the
  // mode has one. The first failure ends the chain and is the answer; a mode already set stays
  // set.
  routes.push_back(
      Route(adapter, "cmd.mode.set", [](Service& service, const bus::VexaMessage& message) {
        Result<std::string> mode = NameValue(message);
        if (!mode) return Status(Fail(mode.error()));
        if (Status set = service.SetMode(*mode); !set) {
          return Status(Fail("adapter: failed to set water heater mode", set.error()));
        }
        if (Status sent = SendModeReport(service); !sent) return sent;
        if (service.SupportsSetpoint(*mode)) return SendSetpointReport(service, *mode);
        return Ok();
      }));
  routes.push_back(
      Route(adapter, "cmd.setpoint.set", [](Service& service, const bus::VexaMessage& message) {
        Result<Setpoint> setpoint = SetpointValueOf(message);
        if (!setpoint) return Status(Fail(setpoint.error()));
        if (Status set = service.SetSetpoint(setpoint->type, setpoint->temperature, setpoint->unit);
            !set) {
          return Status(Fail("adapter: failed to set water heater setpoint", set.error()));
        }
        // Answers with what the controller now reports, so the sender sees the rounded value and
        // not the one it asked for.
        return SendSetpointReport(service, setpoint->type);
      }));
  routes.push_back(
      Route(adapter, "cmd.mode.get_report",
            [](Service& service, const bus::VexaMessage&) { return SendModeReport(service); }));
  routes.push_back(Route(adapter, "cmd.setpoint.get_report",
                         [](Service& service, const bus::VexaMessage& message) {
                           Result<std::string> setpoint = NameValue(message);
                           if (!setpoint) return Status(Fail(setpoint.error()));
                           return SendSetpointReport(service, *setpoint);
                         }));
  routes.push_back(Route(
      adapter, "cmd.state.get_report", [](Service& service, const bus::VexaMessage&) -> Status {
        if (auto sent = service.SendStateReport(true); !sent) {
          return Fail("adapter: failed to send water heater state report", sent.error());
        }
        return Ok();
      }));
  return routes;
}

task::Task TaskReporting(std::shared_ptr<Adapter> adapter, Duration interval,
                         std::vector<task::VoterPtr> voters) {
  // Added to the caller's voters, so a run needs both their consent and an initialized adapter.
  voters.push_back(IsInitialized(adapter));
  return task::New(
      [adapter] {
        // The services are looked up in each run and not captured once when the task is made.
        for (const auto& found : adapter->Services(kServiceName)) {
          if (auto service = std::dynamic_pointer_cast<Service>(found)) {
            ReportPeriodically(*service);
          }
        }
      },
      interval, std::move(voters));
}

}  // namespace kelvo::adapter::service::waterheater
