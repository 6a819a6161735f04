/*
 * Tests the reporting cache by recording values, advancing a fake clock and asking whether a new
 * report is due. Single-threaded tests cover missing entries, the strategies, replacement,
 * separate keys and comparison of records by content. The last test mixes reports and queries from
 * several threads and then checks the final entries.
 */
#include "adapter/cache/reporting_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace kelvo::adapter::cache {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKind = "evt.sensor.report";

class ReportingCacheTest : public ::testing::Test {
 protected:
  // The cache reads the same clock that the tests advance, so ages are exact. It is declared first
  // because the cache is built from it.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<ReportingCache> cache_ = NewReportingCache(clock_);
};

TEST_F(ReportingCacheTest, ValueNeverReportedIsRequiredAndChanged) {
  const ReportingStrategy strategies[] = {ReportAtLeastEvery(30min), ReportWhenChanged(),
                                          ReportingStrategy([](bool, Duration) { return false; }),
                                          ReportingStrategy(nullptr)};
  // Even an empty value differs from having no entry at all.
  const Value values[] = {Value(), 0.0, "", std::vector<double>{}};
  for (const auto& strategy : strategies) {
    for (const auto& value : values) {
      EXPECT_TRUE(cache_->ReportRequired(strategy, kKind, "C", value));
      EXPECT_TRUE(cache_->HasChanged(kKind, "C", value));
    }
  }
}

TEST_F(ReportingCacheTest, StrategiesDecideFromChangeAndAge) {
  struct Case {
    std::string name;
    ReportingStrategy strategy;
    Duration after;
    Value value;
    bool changed;
    bool required;
  };
  const std::vector<Case> cases = {
      {"unchanged within the period", ReportAtLeastEvery(30min), 29min, 21.5, false, false},
      {"unchanged at exactly the period", ReportAtLeastEvery(30min), 30min, 21.5, false, false},
      {"unchanged past the period", ReportAtLeastEvery(30min), 31min, 21.5, false, true},
      {"changed at once", ReportAtLeastEvery(30min), 0s, 21.6, true, true},
      {"same number as another type", ReportAtLeastEvery(30min), 1s, 21.5f, true, true},
      {"when changed: unchanged for long", ReportWhenChanged(), 1000h, 21.5, false, false},
      {"when changed: changed", ReportWhenChanged(), 1s, 22.0, true, true},
      {"empty strategy reports changes only", ReportingStrategy(nullptr), 1000h, 21.5, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock and cache per case make the age exactly `after`, with nothing left from
    // earlier cases.
    auto clock = std::make_shared<FakeClock>();
    auto cache = NewReportingCache(clock);
    cache->Reported(kKind, "C", 21.5);
    clock->Advance(c.after);
    EXPECT_EQ(cache->ReportRequired(c.strategy, kKind, "C", c.value), c.required);
    EXPECT_EQ(cache->HasChanged(kKind, "C", c.value), c.changed);
  }
}

TEST_F(ReportingCacheTest, StrategySeesTheTimeSinceTheLatestReport) {
  std::vector<std::pair<bool, Duration>> asked;
  // Keeps the inputs it is asked with; its own answer does not matter.
  const ReportingStrategy recording([&asked](bool changed, Duration since) {
    asked.emplace_back(changed, since);
    return false;
  });
  cache_->Reported(kKind, "C", 21.5);
  clock_->Advance(20min);
  cache_->Reported(kKind, "C", 21.5);
  clock_->Advance(11min);
  // The first report is 31 min old but the latest only 11 min, so reporting an unchanged value
  // again must have renewed the time.
  EXPECT_FALSE(cache_->ReportRequired(ReportAtLeastEvery(30min), kKind, "C", 21.5));
  cache_->ReportRequired(recording, kKind, "C", 21.5);
  cache_->ReportRequired(recording, kKind, "C", 20.0);
  EXPECT_EQ(asked, (std::vector<std::pair<bool, Duration>>{{false, 11min}, {true, 11min}}));
}

TEST_F(ReportingCacheTest, ReportedReplacesTheValueCompared) {
  cache_->Reported(kKind, "C", 21.5);
  cache_->Reported(kKind, "C", 22.0);
  EXPECT_FALSE(cache_->HasChanged(kKind, "C", 22.0));
  // Only the latest value is kept, so going back to an earlier one is a change.
  EXPECT_TRUE(cache_->HasChanged(kKind, "C", 21.5));
  EXPECT_FALSE(cache_->ReportRequired(ReportWhenChanged(), kKind, "C", 22.0));
}

TEST_F(ReportingCacheTest, KindsAndSubKeysAreIndependent) {
  cache_->Reported(kKind, "C", 21.5);
  const ReportingStrategy strategy = ReportWhenChanged();
  EXPECT_FALSE(cache_->ReportRequired(strategy, kKind, "C", 21.5));
  // Each of these lookups differs from the recorded key in one part only; the empty sub-key is a
  // key like the others.
  EXPECT_TRUE(cache_->ReportRequired(strategy, kKind, "F", 21.5));
  EXPECT_TRUE(cache_->ReportRequired(strategy, "evt.meter.report", "C", 21.5));
  EXPECT_TRUE(cache_->ReportRequired(strategy, kKind, "", 21.5));
  EXPECT_TRUE(cache_->HasChanged(kKind, "F", 21.5));
}

struct Node {
  std::string address;
  std::string status;
  std::vector<std::string> operationability;
  bool operator==(const Node&) const = default;
};

TEST_F(ReportingCacheTest, RecordsCompareByContent) {
  const ReportingStrategy strategy = ReportAtLeastEvery(1h);
  cache_->Reported("evt.network.node_report", "", Node{"1", "UP", {}});
  // Well within the hour, so only the content can make a report due.
  clock_->Advance(10min);
  EXPECT_FALSE(
      cache_->ReportRequired(strategy, "evt.network.node_report", "", Node{"1", "UP", {}}));
  EXPECT_TRUE(
      cache_->ReportRequired(strategy, "evt.network.node_report", "", Node{"1", "DOWN", {}}));
}

// Each thread reports under its own sub-key, so asking and then reporting needs no outer lock
// here. The value changes in every round, so each round records it.
TEST_F(ReportingCacheTest, ConcurrentReportsAndQueries) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  const ReportingStrategy strategy = ReportWhenChanged();
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string sub_key = std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (cache_->ReportRequired(strategy, kKind, sub_key, i))
          cache_->Reported(kKind, sub_key, i);
        // Reads a neighbour's key, with thread 3 wrapping round to 0, while its owner may be
        // writing. The answer depends on timing and is ignored.
        cache_->HasChanged(kKind, std::to_string((t + 1) % kThreads), i);
        clock_->Advance(1s);
      }
    });
  }
  // Destroying the threads joins them, so the checks below see the last round's value, 199.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_FALSE(cache_->HasChanged(kKind, std::to_string(t), kRounds - 1));
  }
}

}  // namespace
}  // namespace kelvo::adapter::cache
