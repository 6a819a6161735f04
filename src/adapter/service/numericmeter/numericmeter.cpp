/*
 * Implements the numeric meter: a live service that reads its values from a reporter and publishes
 * them, the commands that ask for reports or a reset, and the periodic reporting task. A command
 * goes from its route to a processor, which finds the meter by topic and calls a send method with
 * force set. The task calls the same methods without force, so the reporting cache decides whether
 * a value is due. Each send holds the meter's lock while it reads, publishes and then records the
 * value, which keeps readings and cache entries in step.
 */
#include "adapter/service/numericmeter/numericmeter.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "adapter/routes.h"
#include "adapter/service/unit.h"
#include "bus/message.h"
#include "common/log.h"
#include "router/voter.h"

namespace kelvo::adapter::service::numericmeter {
namespace {

using Reply = Result<std::optional<bus::VexaMessage>>;

// Property keys shared by Description, which writes the lists, and MeterService, which reads them
// back to decide what it supports.
constexpr char kSupportedUnits[] = "sup_units";
constexpr char kIsVirtual[] = "is_virtual";
constexpr char kSupportedExportUnits[] = "sup_export_units";
constexpr char kSupportedExtendedValues[] = "sup_extended_vals";

// Used by Description and again by the MeterService constructor, so a description put together
// elsewhere gets these entries too.
std::vector<records::Interface> RequiredInterfaces() {
  return {
      {"in", std::string(kCmdGetReport), "string", "1"},
      {"out", std::string(kEvtReport), "float", "1"},
      {"out", "evt.error.report", "string", "1"},
  };
}

// Announced only when the reporter can export and the description lists export units.
std::vector<records::Interface> ExportInterfaces() {
  return {
      {"in", std::string(kCmdExportGetReport), "string", "1"},
      {"out", std::string(kEvtExportReport), "float", "1"},
  };
}

// The command takes an array of value names, and a single map of name to number answers it.
std::vector<records::Interface> ExtendedInterfaces() {
  return {
      {"in", std::string(kCmdExtendedGetReport), "str_array", "1"},
      {"out", std::string(kEvtExtendedReport), "float_map", "1"},
  };
}

// The reset command carries no value.
std::vector<records::Interface> ResetInterfaces() {
  return {{"in", std::string(kCmdReset), "null", "1"}};
}

// The live service. It implements the adapter's Service itself rather than
// deriving from ServiceBase, because its own interface already derives from
// adapter::Service; the publisher is handed this very object.
class MeterService final : public Service {
 public:
  // Fields are initialized in the order they are declared, not in the order written here. The
  // three casts read reporter_, so it must stay declared before them. A null reporter gives three
  // null capabilities. A config without a clock or a strategy gets the default one.
  MeterService(std::shared_ptr<Publisher> publisher, NumericMeterConfig config)
      : publisher_(std::move(publisher)),
        description_(std::move(config.description)),
        reporter_(std::move(config.reporter)),
        export_reporter_(std::dynamic_pointer_cast<ExportReporter>(reporter_)),
        extended_reporter_(std::dynamic_pointer_cast<ExtendedReporter>(reporter_)),
        resettable_reporter_(std::dynamic_pointer_cast<ResettableReporter>(reporter_)),
        reporting_cache_(cache::NewReportingCache(config.clock ? config.clock : DefaultClock())),
        reporting_strategy_(config.reporting_strategy.value_or(DefaultReportingStrategy())) {
    description_.EnsureInterfaces(RequiredInterfaces());
    // The support checks read the description and the cast pointers, both set by now. The
    // description is completed here, before the object can be shared, which is why later reads
    // need no lock.
    if (SupportsExportReport()) description_.EnsureInterfaces(ExportInterfaces());
    if (SupportsExtendedReport()) description_.EnsureInterfaces(ExtendedInterfaces());
    if (SupportsMeterReset()) description_.EnsureInterfaces(ResetInterfaces());
  }

  std::string Name() const override { return description_.name; }

  Status ResetMeter() override {
    // Keeps a reset from running in the middle of a reading that is being published.
    std::lock_guard lock(lock_);
    if (!resettable_reporter_) return Fail(fmt::format("{}: meter reset is unsupported", Name()));
    if (Status reset = resettable_reporter_->MeterReset(); !reset) {
      return Fail(fmt::format("{}: failed to reset meter", Name()), reset.error());
    }
    return Ok();
  }

  // Takes no lock: the report methods call it while they hold lock_, and locking a std::mutex
  // twice on one thread is undefined behavior, typically a deadlock.
  Status SendMessage(bus::VexaMessage message) override {
    return publisher_->PublishServiceMessage(*this, std::move(message));
  }

  Result<bool> SendMeterExportReport(std::string_view unit, bool force) override {
    std::lock_guard lock(lock_);
    // Checked before the unit, so a meter without this capability gives this error whatever unit
    // is asked for. It also guards the use of export_reporter_ below.
    if (!SupportsExportReport()) {
      return Fail(fmt::format("{}: export meter report is unsupported", Name()));
    }
    // The matched entry, not the caller's text, labels the report and keys the cache, so one unit
    // cannot end up under two keys.
    const std::optional<std::string> canonical = MatchFold(unit, SupportedExportUnits());
    if (!canonical) return Fail(fmt::format("{}: unit is unsupported: {}", Name(), unit));
    Result<double> value = export_reporter_->MeterExportReport(unit);
    if (!value) {
      return Fail(fmt::format("{}: failed to retrieve meter export report", Name()), value.error());
    }
    return SendUnitReport(kEvtExportReport, *canonical, *value, force);
  }

  // Sends the requested values as one message. Returns true when it was published and false when
  // nothing was due, which is not an error.
  Result<bool> SendMeterExtendedReport(const std::vector<std::string>& names, bool force) override {
    std::lock_guard lock(lock_);
    if (!SupportsExtendedReport()) {
      return Fail(fmt::format("{}: extended meter report is unsupported", Name()));
    }
    // Fetched once because each call builds a new list from the description.
    const std::vector<std::string> supported = SupportedExtendedValues();
    std::vector<std::string> canonical;
    canonical.reserve(names.size());
    for (const std::string& name : names) {
      std::optional<std::string> match = MatchFold(name, supported);
      // One unknown name refuses the whole request before the reporter is asked, so a partial
      // report is never sent for it.
      if (!match) {
        return Fail(fmt::format("{}: extended value {} is unsupported", Name(), name));
      }
      canonical.push_back(std::move(*match));
    }

    Result<ExtendedValues> values = extended_reporter_->MeterExtendedReport(canonical);
    if (!values) {
      return Fail(fmt::format("{}: failed to retrieve extended meter report", Name()),
                  values.error());
    }
    // A single due value is enough to send the whole map. An empty map has nothing due, so it is
    // sent only when forced.
    if (!force && !IsExtendedReportRequired(*values)) return false;

    bus::VexaMessage report =
        bus::NewFloatMapMessage(std::string(kEvtExtendedReport), Name(), *values);
    report.WithStorageStrategy("split", "");
    if (Status sent = SendMessage(std::move(report)); !sent) {
      return Fail(fmt::format("{}: failed to send extended meter report", Name()), sent.error());
    }
    // Recorded after a successful publish only: a failed send leaves the cache as it was, so the
    // next run tries again. Values that were not yet due are recorded too, since they went out in
    // the same message.
    for (const auto& [name, value] : *values) {
      reporting_cache_->Reported(kEvtExtendedReport, name, value);
    }
    return true;
  }

  // Has no capability check like its export and extended siblings, because the plain report
  // belongs to the required interfaces.
  Result<bool> SendMeterReport(std::string_view unit, bool force) override {
    std::lock_guard lock(lock_);
    const std::optional<std::string> canonical = MatchFold(unit, SupportedUnits());
    if (!canonical) return Fail(fmt::format("{}: unit is unsupported: {}", Name(), unit));
    // Starts out as a failure, so a missing reporter takes the same path as a failed reading and
    // ends in "failed to retrieve meter report: the service has no reporter".
    Result<double> value = Fail("the service has no reporter");
    if (reporter_) value = reporter_->MeterReport(unit);
    if (!value) {
      return Fail(fmt::format("{}: failed to retrieve meter report", Name()), value.error());
    }
    return SendUnitReport(kEvtReport, *canonical, *value, force);
  }

  records::Service Description() const override { return description_; }

  std::vector<std::string> SupportedExportUnits() const override {
    return description_.PropertyStrings(kSupportedExportUnits);
  }
  std::vector<std::string> SupportedExtendedValues() const override {
    return description_.PropertyStrings(kSupportedExtendedValues);
  }
  std::vector<std::string> SupportedUnits() const override {
    return description_.PropertyStrings(kSupportedUnits);
  }

  // Needs both a capable reporter and a non-empty list: a reporter that can export does not count
  // while the description lists no export units. This is called with and without lock_ held, so it
  // must not lock.
  bool SupportsExportReport() const override {
    return export_reporter_ != nullptr && !SupportedExportUnits().empty();
  }
  bool SupportsExtendedReport() const override {
    return extended_reporter_ != nullptr && !SupportedExtendedValues().empty();
  }
  bool SupportsMeterReset() const override { return resettable_reporter_ != nullptr; }

  std::string Topic() const override { return description_.address; }

 private:
  // The rest of a plain or export report, under the lock: ask the cache
  // unless forced, publish, record.
  Result<bool> SendUnitReport(std::string_view type, const std::string& unit, double value,
                              bool force) {
    // The report type is part of the cache key, so a plain and an export report in the same unit
    // are judged separately.
    if (!force && !reporting_cache_->ReportRequired(reporting_strategy_, type, unit, value)) {
      return false;
    }
    // Properties are strings, hence the flag written out as "true" or "false".
    bus::VexaMessage report = bus::NewFloatMessage(
        std::string(type), Name(), value,
        bus::Props{{"unit", unit},
                   {kIsVirtual, description_.PropertyBool(kIsVirtual) ? "true" : "false"}});
    report.WithStorageStrategy("aggregate", unit);
    if (Status sent = SendMessage(std::move(report)); !sent) {
      return Fail(fmt::format("{}: failed to send meter report for unit {}", Name(), unit),
                  sent.error());
    }
    // Reached only after the message was published. A forced report is recorded as well, so the
    // periodic task takes it into account.
    reporting_cache_->Reported(type, unit, value);
    return true;
  }

  // Whether at least one value is due.
  bool IsExtendedReportRequired(const ExtendedValues& values) const {
    // Stops at the first due value: if the second of three is due, the third is not checked, and
    // the caller sends all three.
    for (const auto& [name, value] : values) {
      if (reporting_cache_->ReportRequired(reporting_strategy_, kEvtExtendedReport, name, value)) {
        return true;
      }
    }
    return false;
  }

  const std::shared_ptr<Publisher> publisher_;
  // Completed in the constructor, unchanged afterwards: read without lock.
  records::Service description_;
  // Declared before the capability pointers, which are cast from it during construction. They are
  // further views of this one object, not separate reporters.
  const std::shared_ptr<Reporter> reporter_;
  // The reporter's optional capabilities; null where it lacks one.
  const std::shared_ptr<ExportReporter> export_reporter_;
  const std::shared_ptr<ExtendedReporter> extended_reporter_;
  const std::shared_ptr<ResettableReporter> resettable_reporter_;
  // Used only in the send methods and their helpers, under lock_, so that the check and the later
  // record belong to the same reading.
  const std::unique_ptr<cache::ReportingCache> reporting_cache_;
  const cache::ReportingStrategy reporting_strategy_;
  // Held for the whole of each send and reset, reporter call included.
  std::mutex lock_;
};

// The numeric meter service the command is addressed to. Unlike the sensor's
// commands, the command's "serv" need not equal the service's name.
Result<std::shared_ptr<Service>> ServiceForCommand(const Adapter& adapter,
                                                   const bus::Message& message) {
  const std::string& address = message.addr.service_address;
  // The lookup uses the message's full topic; the service address taken above serves only the
  // error texts.
  std::shared_ptr<adapter::Service> found = adapter.ServiceByTopic(message.topic);
  if (!found) {
    return Fail(fmt::format("adapter: service not found under the provided address: {}", address));
  }
  auto meter = std::dynamic_pointer_cast<Service>(found);
  // The cast turns away services of another kind. The payload is tested here so that the
  // processors can dereference it without a check of their own.
  if (!meter || message.payload == nullptr) {
    return Fail(
        fmt::format("adapter: incorrect service found under the provided address: {}", address));
  }
  return meter;
}

// Null is accepted beside the allowed type because the report commands read it as a request for
// everything. An int sent where a string is allowed is refused.
Status CheckValueType(const bus::VexaMessage& request, std::string_view allowed) {
  if (request.value_type == allowed || request.value_type == bus::kValueTypeNull) return Ok();
  return Fail(fmt::format(
      "adapter: provided message value has an invalid type, received {} instead of {} or {}",
      request.value_type, allowed, bus::kValueTypeNull));
}

// The units a get-report command asks for: the one given, or all of
// `supported` for a null value or "".
Result<std::vector<std::string>> RequestedUnits(const bus::VexaMessage& request,
                                                std::vector<std::string> supported) {
  // The type is settled before the value is read, so a wrong type gets the error that names the
  // accepted ones.
  if (Status st = CheckValueType(request, bus::kValueTypeString); !st) return Fail(st.error());
  if (request.value_type == bus::kValueTypeNull) return supported;
  Result<std::string> unit = request.GetStringValue();
  if (!unit) return Fail("adapter: provided unit has an incorrect format", unit.error());
  if (unit->empty()) return supported;
  // The unit is passed on unverified; the send method matches it against the supported list and
  // reports an unknown one.
  return std::vector<std::string>{std::move(*unit)};
}

// Sends one forced report for each requested unit. The reports are the answer, so success returns
// no reply.
Reply ProcessCmdMeterGetReport(const Adapter& adapter, const bus::Message& message) {
  Result<std::shared_ptr<Service>> meter = ServiceForCommand(adapter, message);
  if (!meter) return Fail(meter.error());
  auto units = RequestedUnits(*message.payload, (*meter)->SupportedUnits());
  if (!units) return Fail(units.error());
  for (const std::string& unit : *units) {
    // The first failure ends the command: if the second of three units fails, the first has
    // already been published and the third is not tried.
    if (Result<bool> sent = (*meter)->SendMeterReport(unit, true); !sent) {
      return Fail("adapter: failed to send meter report", sent.error());
    }
  }
  return std::nullopt;
}

Reply ProcessCmdMeterExportGetReport(const Adapter& adapter, const bus::Message& message) {
  Result<std::shared_ptr<Service>> meter = ServiceForCommand(adapter, message);
  if (!meter) return Fail(meter.error());
  // The same steps as for the plain report, over the export units. A unit named to a meter that
  // cannot export is refused by SendMeterExportReport.
  auto units = RequestedUnits(*message.payload, (*meter)->SupportedExportUnits());
  if (!units) return Fail(units.error());
  for (const std::string& unit : *units) {
    if (Result<bool> sent = (*meter)->SendMeterExportReport(unit, true); !sent) {
      return Fail("adapter: failed to send meter report", sent.error());
    }
  }
  return std::nullopt;
}

Reply ProcessCmdMeterExtendedGetReport(const Adapter& adapter, const bus::Message& message) {
  Result<std::shared_ptr<Service>> meter = ServiceForCommand(adapter, message);
  if (!meter) return Fail(meter.error());
  const bus::VexaMessage& request = *message.payload;
  if (Status st = CheckValueType(request, bus::kValueTypeStrArray); !st) return Fail(st.error());
  std::vector<std::string> names;
  if (request.value_type != bus::kValueTypeNull) {
    Result<bus::StrArray> given = request.GetStrArrayValue();
    if (!given) return Fail("adapter: provided value has an incorrect format", given.error());
    names = std::move(*given);
  }
  // A null value and an empty array both mean all supported values. A meter without extended
  // support still goes on to the call below, which returns the "unsupported" error.
  if (names.empty()) names = (*meter)->SupportedExtendedValues();
  if (Result<bool> sent = (*meter)->SendMeterExtendedReport(names, true); !sent) {
    return Fail("adapter: failed to send meter extended report", sent.error());
  }
  return std::nullopt;
}

// The request's value is not examined. Whether the meter can be reset at all is decided in
// ResetMeter.
Reply ProcessCmdMeterReset(const Adapter& adapter, const bus::Message& message) {
  Result<std::shared_ptr<Service>> meter = ServiceForCommand(adapter, message);
  if (!meter) return Fail(meter.error());
  if (Status reset = (*meter)->ResetMeter(); !reset) {
    return Fail("adapter: failed to reset meter", reset.error());
  }
  return std::nullopt;
}

using Processor = Reply (*)(const Adapter&, const bus::Message&);

// Binds the adapter to a plain processor function. The handler shares ownership, so the adapter
// lives as long as the handler does.
std::shared_ptr<router::MessageHandler> Handle(std::shared_ptr<Adapter> adapter,
                                               Processor process) {
  return router::NewMessageHandler(
      [adapter = std::move(adapter), process](const bus::Message& message) {
        return process(*adapter, message);
      });
}

// Accepts any service name that begins with the prefix, so one route serves many meters;
// ServiceForCommand then picks the one meant by its topic.
router::Routing Route(std::shared_ptr<router::MessageHandler> handler, std::string_view type) {
  return router::NewRouting(std::move(handler),
                            router::ForServicePrefix(std::string(kServicePrefix)),
                            router::ForType(std::string(type)));
}

// Sends whatever is due for one meter. Failures are logged and not returned, so one failing unit
// does not keep the next from being tried, unlike in the command processors.
void ReportMeter(Service& meter) {
  if (meter.SupportsExtendedReport()) {
    if (Result<bool> sent = meter.SendMeterExtendedReport(meter.SupportedExtendedValues(), false);
        !sent) {
      log::Error("adapter: failed to send meter extended report", {{"error", sent.error()}});
    }
    // The extended report takes the place of the plain and export ones, even when it failed or
    // nothing was due.
    return;
  }
  for (const std::string& unit : meter.SupportedUnits()) {
    if (Result<bool> sent = meter.SendMeterReport(unit, false); !sent) {
      log::Error(fmt::format("adapter: failed to send meter report for unit: {}", unit),
                 {{"error", sent.error()}});
    }
  }
  if (!meter.SupportsExportReport()) return;
  for (const std::string& unit : meter.SupportedExportUnits()) {
    if (Result<bool> sent = meter.SendMeterExportReport(unit, false); !sent) {
      log::Error(fmt::format("adapter: failed to send meter export report for unit: {}", unit),
                 {{"error", sent.error()}});
    }
  }
}

}  // namespace

// Applies when the config names no strategy.
cache::ReportingStrategy DefaultReportingStrategy() {
  return cache::ReportAtLeastEvery(kDefaultReportPeriod);
}

// Builds the description of a meter for a given thing. The service name serves both as the name
// and inside the address.
records::Service Description(std::string_view service_name, std::string_view resource_name,
                             std::string_view resource_address, std::string_view thing_address,
                             std::vector<std::string> groups, std::vector<std::string> units,
                             std::vector<std::string> export_units,
                             std::vector<std::string> extended_values, bool is_virtual) {
  records::Service description;
  description.name = std::string(service_name);
  // With resource "kelvo" at "1", service "meter_elec" and thing "1" this gives
  // "/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:1".
  description.address = fmt::format("/rt:dev/rn:{}/ad:{}/sv:{}/ad:{}", resource_name,
                                    resource_address, service_name, thing_address);
  if (!groups.empty()) description.groups = std::move(groups);
  description.enabled = true;
  // The units are written even when the list is empty, whereas the export and extended keys below
  // are left out if they have no entries.
  records::Properties props{{kSupportedUnits, nlohmann::json(units)},
                            {kIsVirtual, nlohmann::json(is_virtual)}};
  if (!export_units.empty()) props.emplace(kSupportedExportUnits, nlohmann::json(export_units));
  if (!extended_values.empty()) {
    props.emplace(kSupportedExtendedValues, nlohmann::json(extended_values));
  }
  description.props = std::move(props);
  // Only the required ones, because the rest depend on the reporter, which is not known here; the
  // MeterService constructor adds them.
  description.interfaces = RequiredInterfaces();
  return description;
}

std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher,
                                    NumericMeterConfig config) {
  return std::make_shared<MeterService>(std::move(publisher), std::move(config));
}

// The adapter is copied into each call, not moved, because all four routes need it.
std::vector<router::Routing> RouteService(std::shared_ptr<Adapter> adapter) {
  return {RouteCmdMeterGetReport(adapter), RouteCmdMeterExportGetReport(adapter),
          RouteCmdMeterExtendedGetReport(adapter), RouteCmdMeterReset(adapter)};
}

// The type matched here is the same constant that RequiredInterfaces announces, so the route and
// the description cannot drift apart.
router::Routing RouteCmdMeterGetReport(std::shared_ptr<Adapter> adapter) {
  return Route(HandleCmdMeterGetReport(std::move(adapter)), kCmdGetReport);
}
router::Routing RouteCmdMeterExportGetReport(std::shared_ptr<Adapter> adapter) {
  return Route(HandleCmdMeterExportGetReport(std::move(adapter)), kCmdExportGetReport);
}
router::Routing RouteCmdMeterExtendedGetReport(std::shared_ptr<Adapter> adapter) {
  return Route(HandleCmdMeterExtendedGetReport(std::move(adapter)), kCmdExtendedGetReport);
}
// Routed for meters that cannot be reset too; they answer with the error from ResetMeter.
router::Routing RouteCmdMeterReset(std::shared_ptr<Adapter> adapter) {
  return Route(HandleCmdMeterReset(std::move(adapter)), kCmdReset);
}

std::shared_ptr<router::MessageHandler> HandleCmdMeterGetReport(std::shared_ptr<Adapter> adapter) {
  return Handle(std::move(adapter), &ProcessCmdMeterGetReport);
}
std::shared_ptr<router::MessageHandler> HandleCmdMeterExportGetReport(
    std::shared_ptr<Adapter> adapter) {
  return Handle(std::move(adapter), &ProcessCmdMeterExportGetReport);
}
std::shared_ptr<router::MessageHandler> HandleCmdMeterExtendedGetReport(
    std::shared_ptr<Adapter> adapter) {
  return Handle(std::move(adapter), &ProcessCmdMeterExtendedGetReport);
}
std::shared_ptr<router::MessageHandler> HandleCmdMeterReset(std::shared_ptr<Adapter> adapter) {
  return Handle(std::move(adapter), &ProcessCmdMeterReset);
}

// Gives the periodic counterpart of the get-report commands, with the cache limiting what is
// actually sent.
task::Task TaskReporting(std::shared_ptr<Adapter> adapter, Duration interval,
                         std::vector<task::VoterPtr> voters) {
  // Added to the caller's voters, so no meter is polled before the adapter's things are
  // initialized.
  voters.push_back(adapter::IsInitialized(adapter));
  return task::New(
      [adapter] {
        for (const auto& service : adapter->Services("")) {
          // The name is a cheap first filter. The cast after it is still needed, since a matching
          // name does not prove that the object is a numeric meter.
          if (!service->Name().starts_with(kServicePrefix)) continue;
          if (auto meter = std::dynamic_pointer_cast<Service>(service)) ReportMeter(*meter);
        }
      },
      interval, std::move(voters));
}

}  // namespace kelvo::adapter::service::numericmeter
