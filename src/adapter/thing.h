#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "adapter/cache/reporting_cache.h"
#include "adapter/interfaces.h"
#include "adapter/records/reports.h"
#include "common/clock.h"

namespace kelvo::adapter {

// What a thing factory gives to NewThing besides the services.
struct ThingSetup {
  std::shared_ptr<Connector> connector;
  // The thing's description; NewThing fills its "services" and the thing
  // keeps this very record.
  std::shared_ptr<records::ThingInclusionReport> inclusion_report;
  // When a connectivity report is due; none means at least every hour.
  std::optional<cache::ReportingStrategy> connectivity_reporting_strategy;
  // Measures ping delays and dates the connectivity cache's entries.
  std::shared_ptr<Clock> clock = DefaultClock();
};

// The default period of unchanged connectivity reports.
inline constexpr std::chrono::hours kDefaultConnectivityReportPeriod{1};

// A thing with `services` in the given order (a later service with the
// same topic replaces an earlier one). Its inclusion report lists a copy of
// each service's description, in that order.
//
// Reports: the inclusion report is published unless its CRC-32 equals the
// checksum stored in the thing state (or when forced), and the checksum is
// stored after a successful publish; the connectivity report is published
// when the reporting cache and strategy require it (or when forced); ping
// reports always. The thing has no lock of its own: its services and
// inclusion report do not change after construction, and its reporting cache
// is safe for concurrent use.
std::shared_ptr<Thing> NewThing(std::shared_ptr<Publisher> publisher,
                                std::shared_ptr<ThingState> state, ThingSetup setup,
                                std::vector<std::shared_ptr<Service>> services);

}  // namespace kelvo::adapter
