#pragma once

#include <chrono>
#include <map>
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

// The numeric meter service: the live service behind every service whose
// name begins with "meter_" (such as "meter_elec"). It publishes
// "evt.meter.report" per unit and, when its reporter can, export reports,
// extended reports (several named values in one message) and meter resets.
namespace kelvo::adapter::service::numericmeter {

// The prefix of the names of numeric meter services.
inline constexpr std::string_view kServicePrefix = "meter_";

inline constexpr std::string_view kCmdGetReport = "cmd.meter.get_report";
inline constexpr std::string_view kEvtReport = "evt.meter.report";
inline constexpr std::string_view kCmdExportGetReport = "cmd.meter_export.get_report";
inline constexpr std::string_view kEvtExportReport = "evt.meter_export.report";
inline constexpr std::string_view kCmdExtendedGetReport = "cmd.meter_ext.get_report";
inline constexpr std::string_view kEvtExtendedReport = "evt.meter_ext.report";
inline constexpr std::string_view kCmdReset = "cmd.meter.reset";

// The period after which an unchanged value is published again unless the
// configuration gives a strategy.
inline constexpr std::chrono::minutes kDefaultReportPeriod{30};

// Named values of one extended report.
using ExtendedValues = std::map<std::string, double>;

// Where the values of a meter come from (the device's controller). A
// reporter implements Reporter and any of the optional interfaces below; the
// service finds out which by casting (dynamic_cast) when it is made, so the
// optional ones are independent interfaces, not derived from Reporter. All
// reporter calls of one service run under the service's lock.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // The current value in `unit`, passed as the request wrote it (any letter
  // case), not in its canonical form.
  virtual Result<double> MeterReport(std::string_view unit) = 0;
};

// A reporter that also reads exported quantities (such as energy fed back).
class ExportReporter {
 public:
  virtual ~ExportReporter() = default;
  // As MeterReport, for one of the export units.
  virtual Result<double> MeterExportReport(std::string_view unit) = 0;
};

// A reporter that reads several named values at once.
class ExtendedReporter {
 public:
  virtual ~ExtendedReporter() = default;
  // The values of `names`, given in their canonical form.
  virtual Result<ExtendedValues> MeterExtendedReport(const std::vector<std::string>& names) = 0;
};

// A reporter whose meter can be reset.
class ResettableReporter {
 public:
  virtual ~ResettableReporter() = default;
  virtual Status MeterReset() = 0;
};

// A live numeric meter service. Every send and the reset hold the service's
// lock for their whole length, reporter call included. Sends return whether
// they published; a failure leaves the reporting cache as it was.
class Service : public adapter::Service {
 public:
  // Errors: "<name>: meter reset is unsupported",
  // "<name>: failed to reset meter: <cause>". Publishes nothing and keeps the
  // reporting cache.
  virtual Status ResetMeter() = 0;
  // Errors: "<name>: export meter report is unsupported",
  // "<name>: unit is unsupported: <unit>",
  // "<name>: failed to retrieve meter export report: <cause>",
  // "<name>: failed to send meter report for unit <unit>: <cause>".
  virtual Result<bool> SendMeterExportReport(std::string_view unit, bool force) = 0;
  // Publishes the named values in one "float_map" message when forced or
  // when at least one of them is due. Errors:
  // "<name>: extended meter report is unsupported",
  // "<name>: extended value <value> is unsupported",
  // "<name>: failed to retrieve extended meter report: <cause>",
  // "<name>: failed to send extended meter report: <cause>".
  virtual Result<bool> SendMeterExtendedReport(const std::vector<std::string>& names,
                                               bool force) = 0;
  // Errors: "<name>: unit is unsupported: <unit>",
  // "<name>: failed to retrieve meter report: <cause>",
  // "<name>: failed to send meter report for unit <unit>: <cause>".
  virtual Result<bool> SendMeterReport(std::string_view unit, bool force) = 0;
  // The "sup_export_units" property (empty when absent).
  virtual std::vector<std::string> SupportedExportUnits() const = 0;
  // The "sup_extended_vals" property (empty when absent).
  virtual std::vector<std::string> SupportedExtendedValues() const = 0;
  // The "sup_units" property.
  virtual std::vector<std::string> SupportedUnits() const = 0;
  // The reporter is an ExportReporter and there are export units.
  virtual bool SupportsExportReport() const = 0;
  // The reporter is an ExtendedReporter and there are extended values.
  virtual bool SupportsExtendedReport() const = 0;
  // The reporter is a ResettableReporter.
  virtual bool SupportsMeterReset() const = 0;
};

// What NewService needs.
struct NumericMeterConfig {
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

// The description of a numeric meter service (note: the service name comes
// first): address
// "/rt:dev/rn:<resource_name>/ad:<resource_address>/sv:<service_name>/ad:<thing_address>",
// enabled, "groups" the given groups (null when empty), "sup_units" and "is_virtual" always,
// "sup_export_units" and "sup_extended_vals" only when not empty, and the interfaces "in"
// "cmd.meter.get_report" "string", "out" "evt.meter.report" "float", "out" "evt.error.report"
// "string" (all version "1").
records::Service Description(std::string_view service_name, std::string_view resource_name,
                             std::string_view resource_address, std::string_view thing_address,
                             std::vector<std::string> groups, std::vector<std::string> units,
                             std::vector<std::string> export_units,
                             std::vector<std::string> extended_values, bool is_virtual);

// A numeric meter service publishing through `publisher`. The description
// is completed with the interfaces above, and with those of each capability
// the reporter and the description support (export, extended, reset).
std::shared_ptr<Service> NewService(std::shared_ptr<Publisher> publisher,
                                    NumericMeterConfig config);

// The four routes of the service kind, in this order: get report, export get
// report, extended get report, reset. Each takes its command for any service
// whose name begins with "meter_"; the service is found by the command's
// topic. No handler replies: the reports are the answer, and a failure
// becomes an error report.
std::vector<router::Routing> RouteService(std::shared_ptr<Adapter> adapter);

router::Routing RouteCmdMeterGetReport(std::shared_ptr<Adapter> adapter);
router::Routing RouteCmdMeterExportGetReport(std::shared_ptr<Adapter> adapter);
router::Routing RouteCmdMeterExtendedGetReport(std::shared_ptr<Adapter> adapter);
router::Routing RouteCmdMeterReset(std::shared_ptr<Adapter> adapter);

std::shared_ptr<router::MessageHandler> HandleCmdMeterGetReport(std::shared_ptr<Adapter> adapter);
std::shared_ptr<router::MessageHandler> HandleCmdMeterExportGetReport(
    std::shared_ptr<Adapter> adapter);
std::shared_ptr<router::MessageHandler> HandleCmdMeterExtendedGetReport(
    std::shared_ptr<Adapter> adapter);
std::shared_ptr<router::MessageHandler> HandleCmdMeterReset(std::shared_ptr<Adapter> adapter);

// One task at `interval` that, while the voters agree and the adapter is
// initialized, reports every numeric meter service of every thing without
// force: the extended report when supported, otherwise every unit and then
// every export unit. Failures are logged and the run goes on.
task::Task TaskReporting(std::shared_ptr<Adapter> adapter, Duration interval,
                         std::vector<task::VoterPtr> voters = {});

}  // namespace kelvo::adapter::service::numericmeter
