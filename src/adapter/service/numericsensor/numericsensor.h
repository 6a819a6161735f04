#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/cache/reporting_cache.h"
#include "adapter/interfaces.h"
#include "adapter/records/service.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "router/handler.h"
#include "router/router.h"
#include "task/task.h"

// The numeric sensor service: the live service behind every service whose
// name begins with "sensor_" (such as "sensor_wattemp"). It reads values from
// a reporter and publishes "evt.sensor.report" on request and periodically.
namespace kelvo::adapter::service::numericsensor {

// The prefix of the names of numeric sensor services.
inline constexpr std::string_view kServicePrefix = "sensor_";

inline constexpr std::string_view kCmdGetReport = "cmd.sensor.get_report";
inline constexpr std::string_view kEvtReport = "evt.sensor.report";

// The period after which an unchanged value is published again unless the
// configuration gives a strategy.
inline constexpr std::chrono::minutes kDefaultReportPeriod{30};

// Where the values of a sensor come from (the device's controller).
class Reporter {
 public:
  virtual ~Reporter() = default;
  // The current value in `unit`. The unit is passed as the request wrote it
  // (any letter case), not in its canonical form. Called under the
  // service's lock, so calls for one service never overlap.
  virtual Result<double> NumericSensorReport(std::string_view unit) = 0;
};

// A live numeric sensor service.
class Service : public adapter::Service {
 public:
  // Publishes the value in `unit` (matched against the supported units
  // without regard to letter case) when it is forced, new, changed or due
  // under the reporting strategy. Returns whether it published. Errors:
  //   "<name>: unit is unsupported: <unit>"
  //   "<name>: failed to retrieve sensor report: <cause>"
  //   "<name>: failed to send sensor report for unit <unit>: <cause>"
  // A failure leaves the reporting cache as it was.
  virtual Result<bool> SendSensorReport(std::string_view unit, bool force) = 0;
  // The "sup_units" property: the canonical units, in declared order.
  virtual std::vector<std::string> SupportedUnits() const = 0;
};

// What NewService needs.
struct NumericSensorConfig {
  records::Service description;
  std::shared_ptr<Reporter> reporter;
  // When an unchanged value is published again; none means
  // DefaultReportingStrategy().
  std::optional<cache::ReportingStrategy> reporting_strategy;
  // Dates the reporting cache's entries.
  std::shared_ptr<Clock> clock = DefaultClock();
};

// ReportAtLeastEvery(30 min).
cache::ReportingStrategy DefaultReportingStrategy();

// The description of a numeric sensor service: address
// "/rt:dev/rn:<resource_name>/ad:<resource_address>/sv:<service_name>/ad:<thing_address>",
// enabled, "groups" the given groups (null when empty), "sup_units" the given units, and the
// interfaces "in" "cmd.sensor.get_report" "string", "out" "evt.sensor.report" "float", "out"
// "evt.error.report" "string" (all version "1").
records::Service Description(std::string_view resource_name, std::string_view resource_address,
                             std::string_view service_name, std::string_view thing_address,
                             std::vector<std::string> groups,
                             std::vector<std::string> supported_units);

// A numeric sensor service publishing through `publisher`. The
// description is completed with the interfaces above where it lacks them.
std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher,
                                    NumericSensorConfig config);

// The routes of the service kind: just RouteCmdSensorGetReport.
std::vector<router::Routing> RouteService(std::shared_ptr<Adapter> adapter);

// Takes "cmd.sensor.get_report" for any service whose name begins with
// "sensor_"; the service is found by the command's topic.
router::Routing RouteCmdSensorGetReport(std::shared_ptr<Adapter> adapter);

// Publishes the asked unit (a "string" value), or every supported unit (a
// "null" value or ""), forced. No reply: the reports are the answer, and a
// failure becomes an error report.
std::shared_ptr<router::MessageHandler> HandleCmdSensorGetReport(std::shared_ptr<Adapter> adapter);

// One task at `interval` that, while the voters agree and the adapter is
// initialized, sends every supported unit of every numeric sensor service
// of every thing without force. Failures are logged and the run goes on.
task::Task TaskReporting(std::shared_ptr<Adapter> adapter, Duration interval,
                         std::vector<task::VoterPtr> voters = {});

}  // namespace kelvo::adapter::service::numericsensor
