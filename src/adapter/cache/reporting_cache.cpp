/*
 * Keeps the last published value and its time in a map of kinds, each holding a map of sub-keys.
 * Queries copy the entry under a shared lock and decide on the copy, while Reported overwrites it
 * under the exclusive lock. Strategies are small functions that get only the change flag and the
 * age.
 */
#include "adapter/cache/reporting_cache.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace kelvo::adapter::cache {
namespace {

struct Entry {
  Clock::MonoTime reported;
  Value value;
};

class Cache final : public ReportingCache {
 public:
  explicit Cache(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  bool HasChanged(std::string_view kind, std::string_view sub_key,
                  const Value& value) const override {
    const std::optional<Entry> entry = Find(kind, sub_key);
    return !entry || !(entry->value == value);
  }

  bool ReportRequired(const ReportingStrategy& strategy, std::string_view kind,
                      std::string_view sub_key, const Value& value) const override {
    const std::optional<Entry> entry = Find(kind, sub_key);
    if (!entry) return true;
    // The comparison and the strategy run on a copy of the entry, outside the
    // lock: values are immutable, and a strategy may then use the cache too.
    const bool changed = !(entry->value == value);
    return strategy.ReportRequired(changed, clock_->Now() - entry->reported);
  }

  void Reported(std::string_view kind, std::string_view sub_key, Value value) override {
    // Read before locking, so time spent waiting for the lock counts towards the entry's age.
    const Clock::MonoTime now = clock_->Now();
    std::unique_lock lock(mu_);
    // The transparent comparator finds a string_view directly; a std::string is built only for a
    // new key.
    auto kind_it = entries_.find(kind);
    if (kind_it == entries_.end()) kind_it = entries_.emplace(std::string(kind), SubKeys()).first;
    SubKeys& sub_keys = kind_it->second;
    auto entry_it = sub_keys.find(sub_key);
    if (entry_it == sub_keys.end()) {
      sub_keys.emplace(std::string(sub_key), Entry{now, std::move(value)});
    } else {
      entry_it->second = Entry{now, std::move(value)};
    }
  }

 private:
  using SubKeys = std::map<std::string, Entry, std::less<>>;

  // Returns a copy because a reference into the map could be overwritten by Reported once the lock
  // is released. Copying is cheap, as values share their content.
  std::optional<Entry> Find(std::string_view kind, std::string_view sub_key) const {
    std::shared_lock lock(mu_);
    auto kind_it = entries_.find(kind);
    if (kind_it == entries_.end()) return std::nullopt;
    auto entry_it = kind_it->second.find(sub_key);
    if (entry_it == kind_it->second.end()) return std::nullopt;
    return entry_it->second;
  }

  std::shared_ptr<Clock> clock_;
  // Mutable because the const queries lock it too.
  mutable std::shared_mutex mu_;
  std::map<std::string, SubKeys, std::less<>> entries_;
};

}  // namespace

ReportingStrategy::ReportingStrategy(Decide decide) : decide_(std::move(decide)) {}

bool ReportingStrategy::ReportRequired(bool changed, Duration since_last_report) const {
  // Calling an empty std::function would throw.
  if (!decide_) return changed;
  return decide_(changed, since_last_report);
}

ReportingStrategy ReportAtLeastEvery(Duration period) {
  return ReportingStrategy([period](bool changed, Duration since_last_report) {
    // With a period of 30 min, an unchanged value is refused at 30 min and required from the next
    // clock tick.
    return changed || since_last_report > period;
  });
}

ReportingStrategy ReportWhenChanged() {
  return ReportingStrategy([](bool changed, Duration) { return changed; });
}

std::unique_ptr<ReportingCache> NewReportingCache(std::shared_ptr<Clock> clock) {
  return std::make_unique<Cache>(std::move(clock));
}

}  // namespace kelvo::adapter::cache
