/*
 * Turns readings from a reporter into published float messages, one per supported unit. Two paths
 * lead to the same send method: a routed command, which forces the report, and a periodic task,
 * which leaves the decision to the reporting cache. Each send matches the unit, reads the value,
 * asks the cache unless forced, publishes, and records the value last. A mutex in each service
 * keeps these steps together, since both paths share that service's cache.
 */
#include "adapter/service/numericsensor/numericsensor.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "adapter/routes.h"
#include "adapter/service/unit.h"
#include "bus/message.h"
#include "common/log.h"
#include "router/voter.h"

namespace kelvo::adapter::service::numericsensor {
namespace {

using Reply = Result<std::optional<bus::VexaMessage>>;

// Description() writes the units under this key and SupportedUnits() reads them back, so both must
// use the same one.
constexpr char kSupportedUnits[] = "sup_units";

// Used both when a description is built and when a service is constructed, so a description made
// by other means still gains these entries.
std::vector<records::Interface> RequiredInterfaces() {
  return {
      {"in", std::string(kCmdGetReport), "string", "1"},
      {"out", std::string(kEvtReport), "float", "1"},
      {"out", "evt.error.report", "string", "1"},
  };
}

// The live service. It implements the adapter's Service itself rather than
// deriving from ServiceBase, because its own interface already derives from
// adapter::Service; the publisher is handed this very object.
class SensorService final : public Service {
 public:
  // A null clock in the configuration falls back to the default one. A null reporter is accepted
  // here and only surfaces as an error when a report is asked for.
  SensorService(std::shared_ptr<Publisher> publisher, NumericSensorConfig config)
      : publisher_(std::move(publisher)),
        description_(std::move(config.description)),
        sensor_(std::move(config.reporter)),
        reporting_cache_(cache::NewReportingCache(config.clock ? config.clock : DefaultClock())),
        reporting_strategy_(config.reporting_strategy.value_or(DefaultReportingStrategy())) {
    description_.EnsureInterfaces(RequiredInterfaces());
  }

  std::string Name() const override { return description_.name; }

  // Takes no lock: SendSensorReport calls this while holding lock_, and a std::mutex must not be
  // locked again by the same thread.
  Status SendMessage(bus::VexaMessage message) override {
    return publisher_->PublishServiceMessage(*this, std::move(message));
  }

  Result<bool> SendSensorReport(std::string_view unit, bool force) override {
    std::lock_guard lock(lock_);
    // The canonical spelling keys the cache and labels the message, so requests differing only in
    // case share one cache entry. With "C" supported, a request for "c" asks the reporter for "c"
    // but publishes and records "C".
    const std::optional<std::string> canonical = MatchFold(unit, SupportedUnits());
    if (!canonical) return Fail(fmt::format("{}: unit is unsupported: {}", Name(), unit));

    // Starting from a failure lets a missing reporter take the same error path as a failed
    // reading.
    Result<double> value = Fail("the service has no reporter");
    if (sensor_) value = sensor_->NumericSensorReport(unit);
    if (!value) {
      return Fail(fmt::format("{}: failed to retrieve sensor report", Name()), value.error());
    }
    // Forcing skips the question but not the recording below, so a forced report also counts as
    // the latest one for later unforced calls.
    if (!force &&
        !reporting_cache_->ReportRequired(reporting_strategy_, kEvtReport, *canonical, *value)) {
      return false;
    }

    bus::VexaMessage report = bus::NewFloatMessage(std::string(kEvtReport), Name(), *value,
                                                   bus::Props{{"unit", *canonical}});
    report.WithStorageStrategy("aggregate", *canonical);
    if (Status sent = SendMessage(std::move(report)); !sent) {
      return Fail(fmt::format("{}: failed to send sensor report for unit {}", Name(), *canonical),
                  sent.error());
    }
    // Recorded only after a successful publish. Recording earlier would make an unsent value look
    // reported, and the next periodic run could hold it back.
    reporting_cache_->Reported(kEvtReport, *canonical, *value);
    return true;
  }

  records::Service Description() const override { return description_; }

  std::vector<std::string> SupportedUnits() const override {
    return description_.PropertyStrings(kSupportedUnits);
  }

  std::string Topic() const override { return description_.address; }

 private:
  const std::shared_ptr<Publisher> publisher_;
  // Completed in the constructor, unchanged afterwards: read without lock.
  records::Service description_;
  const std::shared_ptr<Reporter> sensor_;
  const std::unique_ptr<cache::ReportingCache> reporting_cache_;
  const cache::ReportingStrategy reporting_strategy_;
  // Held for the whole of each send, reporter call included, so that the
  // cache's ask-publish-record sequence of one service never interleaves.
  std::mutex lock_;
};

// The numeric sensor service the command is addressed to.
Result<std::shared_ptr<Service>> ServiceForCommand(const Adapter& adapter,
                                                   const bus::Message& message) {
  // Used for the error texts only; the lookup goes by the message's topic.
  const std::string& address = message.addr.service_address;
  std::shared_ptr<adapter::Service> found = adapter.ServiceByTopic(message.topic);
  if (!found) {
    return Fail(fmt::format("adapter: service not found under the provided address: {}", address));
  }
  auto sensor = std::dynamic_pointer_cast<Service>(found);
  // The order matters: the cast result and the payload are tested before either is dereferenced.
  // Passing this check is also what lets the caller dereference the payload without testing it
  // again.
  if (!sensor || message.payload == nullptr || sensor->Name() != message.payload->service) {
    return Fail(
        fmt::format("adapter: incorrect service found under the provided address: {}", address));
  }
  return sensor;
}

// Units are sent in order and the first failure ends the command, so with three units and a
// failure on the second, the first is already published and the third is never tried.
Reply ProcessCmdSensorGetReport(const Adapter& adapter, const bus::Message& message) {
  Result<std::shared_ptr<Service>> sensor = ServiceForCommand(adapter, message);
  if (!sensor) return Fail(sensor.error());

  const bus::VexaMessage& request = *message.payload;
  std::vector<std::string> units;
  if (request.value_type == bus::kValueTypeNull) {
    units = (*sensor)->SupportedUnits();
  } else {
    // A value that can't be read as a string is an error, unlike null or "", which both select all
    // supported units.
    Result<std::string> unit = request.GetStringValue();
    if (!unit) return Fail("adapter: provided unit has an incorrect format", unit.error());
    if (unit->empty()) {
      units = (*sensor)->SupportedUnits();
    } else {
      units.push_back(std::move(*unit));
    }
  }

  for (const std::string& unit : units) {
    if (Result<bool> sent = (*sensor)->SendSensorReport(unit, true); !sent) {
      return Fail("adapter: failed to send sensor report", sent.error());
    }
  }
  return std::nullopt;
}

}  // namespace

cache::ReportingStrategy DefaultReportingStrategy() {
  return cache::ReportAtLeastEvery(kDefaultReportPeriod);
}

records::Service Description(std::string_view resource_name, std::string_view resource_address,
                             std::string_view service_name, std::string_view thing_address,
                             std::vector<std::string> groups,
                             std::vector<std::string> supported_units) {
  records::Service description;
  description.name = std::string(service_name);
  // For example, resource "zw" at "1", service "sensor_temp" and thing "5" give
  // "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:5".
  description.address = fmt::format("/rt:dev/rn:{}/ad:{}/sv:{}/ad:{}", resource_name,
                                    resource_address, service_name, thing_address);
  if (!groups.empty()) description.groups = std::move(groups);
  description.enabled = true;
  description.props = records::Properties{{kSupportedUnits, nlohmann::json(supported_units)}};
  description.interfaces = RequiredInterfaces();
  return description;
}

std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher,
                                    NumericSensorConfig config) {
  return std::make_shared<SensorService>(std::move(publisher), std::move(config));
}

std::vector<router::Routing> RouteService(std::shared_ptr<Adapter> adapter) {
  return {RouteCmdSensorGetReport(std::move(adapter))};
}

// The prefix and type narrow commands by name only; ServiceForCommand still checks that the
// service found really is of this kind.
router::Routing RouteCmdSensorGetReport(std::shared_ptr<Adapter> adapter) {
  return router::NewRouting(HandleCmdSensorGetReport(std::move(adapter)),
                            router::ForServicePrefix(std::string(kServicePrefix)),
                            router::ForType(std::string(kCmdGetReport)));
}

std::shared_ptr<router::MessageHandler> HandleCmdSensorGetReport(std::shared_ptr<Adapter> adapter) {
  // The handler holds its own shared pointer, so the adapter lives at least as long as the handler
  // does.
  return router::NewMessageHandler([adapter = std::move(adapter)](const bus::Message& message) {
    return ProcessCmdSensorGetReport(*adapter, message);
  });
}

task::Task TaskReporting(std::shared_ptr<Adapter> adapter, Duration interval,
                         std::vector<task::VoterPtr> voters) {
  // Added to the caller's voters rather than replacing them. The adapter is copied here because
  // the task's lambda needs it too.
  voters.push_back(adapter::IsInitialized(adapter));
  return task::New(
      [adapter] {
        for (const auto& service : adapter->Services("")) {
          // The name test skips other kinds cheaply, and the cast then drops a service that bears
          // the prefix without implementing this interface.
          if (!service->Name().starts_with(kServicePrefix)) continue;
          auto sensor = std::dynamic_pointer_cast<Service>(service);
          if (!sensor) continue;
          for (const std::string& unit : sensor->SupportedUnits()) {
            // The test is for an error, not for the bool inside: a result holding false means the
            // cache held the value back, which is a normal outcome and isn't logged.
            if (Result<bool> sent = sensor->SendSensorReport(unit, false); !sent) {
              log::Error(fmt::format("adapter: failed to send sensor report for unit: {}", unit),
                         {{"error", sent.error()}});
            }
          }
        }
      },
      interval, std::move(voters));
}

}  // namespace kelvo::adapter::service::numericsensor
