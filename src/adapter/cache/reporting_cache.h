#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "adapter/cache/value.h"
#include "common/clock.h"
#include "common/duration.h"

namespace kelvo::adapter::cache {

// Decides whether a value that was published before must be published again,
// from whether it changed and how long ago it was last published. A plain
// function of those two inputs, held by value so that services can keep and
// copy their configured strategy.
class ReportingStrategy {
 public:
  using Decide = std::function<bool(bool changed, Duration since_last_report)>;

  // An empty function reports only changes.
  explicit ReportingStrategy(Decide decide);

  bool ReportRequired(bool changed, Duration since_last_report) const;

 private:
  Decide decide_;
};

// Required when the value changed or its last report is more than `period`
// ago (exactly `period` ago is not enough).
ReportingStrategy ReportAtLeastEvery(Duration period);
// Required only when the value changed.
ReportingStrategy ReportWhenChanged();

// Remembers, per report kind and sub-key, the value last published and when.
// Callers use the message type as the kind ("evt.sensor.report") and the
// unit, the extended value's name or "" as the sub-key.
//
// Protocol: unless the report is forced, ask ReportRequired; publish; call
// Reported only after the publish succeeded, so that a failed publish leaves
// the old entry and the next attempt still sees a change. Making the three
// steps atomic is up to the caller's own lock.
//
// Safe for concurrent use: queries run in parallel, Reported is exclusive.
// Entries are never removed.
class ReportingCache {
 public:
  virtual ~ReportingCache() = default;

  // True when nothing was reported for (kind, sub_key) or the value reported
  // last is not DeepEqual to `value`.
  virtual bool HasChanged(std::string_view kind, std::string_view sub_key,
                          const Value& value) const = 0;
  // True when nothing was reported for (kind, sub_key); otherwise the
  // strategy's decision for whether `value` changed and the time since the
  // last report.
  virtual bool ReportRequired(const ReportingStrategy& strategy, std::string_view kind,
                              std::string_view sub_key, const Value& value) const = 0;
  // Records `value` as published now for (kind, sub_key).
  virtual void Reported(std::string_view kind, std::string_view sub_key, Value value) = 0;
};

// An empty cache that reads the time from `clock`.
std::unique_ptr<ReportingCache> NewReportingCache(std::shared_ptr<Clock> clock = DefaultClock());

}  // namespace kelvo::adapter::cache
