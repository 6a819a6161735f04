/*
 * Tests a refresher that wraps a fetch function and hands back its last result until the interval
 * runs out. Most tests build one over the fixture's counting source, move the shared fake clock
 * and read again, so the number returned or the error text tells whether the source was called.
 * Options shorten the freshness, hold back reads after failures and delay the failing state. The
 * last test uses real threads to check that readers arriving together share one fetch.
 */
#include "adapter/cache/refresher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace kelvo::adapter::cache {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBackoff = "refresher: backoff is in effect";
constexpr std::string_view kFetchFailed = "refresher: failed to refresh data: source down";

// Refreshers over a source that answers with the number of its fetch, or
// fails while `failing_` is set.
class RefresherTest : public ::testing::Test {
 protected:
  // The fetch function captures `this`, so the refresher must not outlive the fixture; each test
  // keeps it in a local variable.
  std::unique_ptr<Refresher<int>> Make(Duration interval,
                                       const std::vector<RefresherOption>& options = {}) {
    return NewRefresher(
        [this]() -> Result<int> {
          // Failed fetches use up a number too: after five failures the next success returns 6.
          ++fetches_;
          if (failing_) return Fail("source down");
          return fetches_;
        },
        interval, options, clock_);
  }

  // Reads the error only when there is one; "no error" matches neither expected text, so an
  // unexpected success fails the comparison.
  static std::string ErrorText(const Result<int>& r) { return r ? "no error" : r.error().Text(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  int fetches_ = 0;
  bool failing_ = false;
};

TEST_F(RefresherTest, FetchesOnFirstReadAndReusesTheValueWithinTheInterval) {
  auto refresher = Make(60s);
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(refresher->Refresh(), 1);
  clock_->Advance(60s - 1ns);
  EXPECT_EQ(refresher->Refresh(), 1);
  EXPECT_EQ(fetches_, 1);
  // The age is now exactly 60 s, which is already too old.
  clock_->Advance(1ns);
  EXPECT_EQ(refresher->Refresh(), 2);
}

// An offset is the fraction taken off the interval: the defaults turn 60 s into 57 s and 30 s into
// 28.5 s. Offsets compound, so 0.5 twice leaves 60 s, 30 s, then 15 s rather than nothing.
TEST_F(RefresherTest, IntervalOffsetShortensFreshness) {
  struct Case {
    std::string name;
    Duration interval;
    std::vector<RefresherOption> options;
    // Both times are ages counted from the first fetch, not steps of the clock.
    Duration last_reuse;
    Duration first_refetch;
  };
  const std::vector<Case> cases = {
      {"default options, 60 s", 60s, {WithDefaultOptions()}, 56900ms, 57s},
      {"default offset, 30 s", 30s, {WithDefaultIntervalOffset()}, 28500ms - 1ns, 28500ms},
      {"no offset", 60s, {}, 60s - 1ns, 60s},
      {"half", 10s, {WithIntervalOffset(0.5)}, 5s - 1ns, 5s},
      {"truncated toward zero", 1s, {WithIntervalOffset(1.0 / 3)}, 666666665ns, 666666666ns},
      {"applied in order", 60s, {WithIntervalOffset(0.5), WithIntervalOffset(0.5)}, 15s - 1ns, 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's counter, and each expects its own first fetch to return 1. The
    // clock may run on, since only differences count.
    fetches_ = 0;
    auto refresher = Make(c.interval, c.options);
    ASSERT_EQ(refresher->Refresh(), 1);
    clock_->Advance(c.last_reuse);
    EXPECT_EQ(refresher->Refresh(), 1);
    clock_->Advance(c.first_refetch - c.last_reuse);
    EXPECT_EQ(refresher->Refresh(), 2);
  }
}

TEST_F(RefresherTest, BackoffGrowsWithConsecutiveFailuresAndFailingFollowsTheThreshold) {
  auto refresher = Make(60s, {WithDefaultOptions()});
  failing_ = true;
  for (int failure = 1; failure <= 8; ++failure) {
    SCOPED_TRACE(failure);
    // Failures 1 to 3 wait 15 s, 4 to 6 wait 1 min, and from the 7th on the wait is 5 min.
    const Duration wait = failure <= 3 ? Duration(15s) : failure <= 6 ? Duration(1min) : 5min;
    EXPECT_EQ(ErrorText(refresher->Refresh()), kFetchFailed);
    EXPECT_EQ(fetches_, failure);
    EXPECT_EQ(refresher->IsFailing(), failure >= 3);

    // One nanosecond short of the wait the source is not called, and the refused read does not
    // extend the backoff: the next round fetches 1 ns later.
    clock_->Advance(wait - 1ns);
    EXPECT_EQ(ErrorText(refresher->Refresh()), kBackoff);
    EXPECT_EQ(fetches_, failure);
    clock_->Advance(1ns);
  }
}

TEST_F(RefresherTest, FetchErrorWrapsTheCause) {
  auto refresher = Make(60s);
  failing_ = true;
  const Result<int> result = refresher->Refresh();
  ASSERT_FALSE(result);
  // Message() gives only the outer layer, while Text() used elsewhere joins the layers with ": ".
  EXPECT_EQ(result.error().Message(), "refresher: failed to refresh data");
  EXPECT_EQ(result.error().Root().Message(), "source down");
}

TEST_F(RefresherTest, WithoutOptionsNeverBacksOffAndFailsFromTheFirstFailure) {
  auto refresher = Make(60s);
  EXPECT_FALSE(refresher->IsFailing());
  failing_ = true;
  EXPECT_EQ(ErrorText(refresher->Refresh()), kFetchFailed);
  EXPECT_TRUE(refresher->IsFailing());
  // The clock has not moved, so this second fetch shows that no wait applies.
  EXPECT_EQ(ErrorText(refresher->Refresh()), kFetchFailed);
  EXPECT_EQ(fetches_, 2);
}

TEST_F(RefresherTest, BackoffHidesTheStaleValue) {
  auto refresher = Make(60s, {WithDefaultOptions()});
  ASSERT_EQ(refresher->Refresh(), 1);
  // Passes the 57 s of freshness, so the next read must fetch.
  clock_->Advance(60s);
  failing_ = true;
  EXPECT_EQ(ErrorText(refresher->Refresh()), kFetchFailed);
  clock_->Advance(1s);
  EXPECT_EQ(ErrorText(refresher->Refresh()), kBackoff);
}

TEST_F(RefresherTest, SuccessClearsTheFailureStreak) {
  auto refresher = Make(60s, {WithDefaultOptions()});
  failing_ = true;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ErrorText(refresher->Refresh()), kFetchFailed);
    // One minute covers the longest wait reached here, that of failures 4 and 5, so each read gets
    // through to the source.
    clock_->Advance(1min);
  }
  ASSERT_TRUE(refresher->IsFailing());
  failing_ = false;
  EXPECT_EQ(refresher->Refresh(), 6);
  EXPECT_FALSE(refresher->IsFailing());

  clock_->Advance(60s);
  failing_ = true;
  // The streak starts again at 1: below the threshold of 3, and with a 15 s wait instead of the 1
  // min a sixth failure in a row would bring.
  EXPECT_EQ(ErrorText(refresher->Refresh()), kFetchFailed);
  EXPECT_FALSE(refresher->IsFailing());
  clock_->Advance(15s - 1ns);
  EXPECT_EQ(ErrorText(refresher->Refresh()), kBackoff);
  clock_->Advance(1ns);
  EXPECT_EQ(ErrorText(refresher->Refresh()), kFetchFailed);
  EXPECT_EQ(fetches_, 8);
}

TEST_F(RefresherTest, ResetMakesTheNextReadFetch) {
  auto refresher = Make(60s, {WithDefaultOptions()});
  ASSERT_EQ(refresher->Refresh(), 1);
  refresher->Reset();
  EXPECT_EQ(refresher->Refresh(), 2);
  // Only one fetch is forced; its result is then reused as usual.
  EXPECT_EQ(refresher->Refresh(), 2);
}

TEST_F(RefresherTest, ResetDuringBackoffKeepsTheBackoffAndTheFailures) {
  auto refresher = Make(60s, {WithDefaultOptions()});
  ASSERT_EQ(refresher->Refresh(), 1);
  failing_ = true;
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(60s);
    EXPECT_EQ(ErrorText(refresher->Refresh()), kFetchFailed);
  }
  refresher->Reset();
  EXPECT_TRUE(refresher->IsFailing());
  clock_->Advance(15s - 1ns);
  EXPECT_EQ(ErrorText(refresher->Refresh()), kBackoff);
  // One success and three failures; the reset did not let a read through.
  EXPECT_EQ(fetches_, 4);
  failing_ = false;
  clock_->Advance(1ns);
  EXPECT_EQ(refresher->Refresh(), 5);
  EXPECT_FALSE(refresher->IsFailing());
}

TEST_F(RefresherTest, FreshnessCountsFromTheEndOfTheFetch) {
  auto refresher = NewRefresher(
      [this]() -> Result<int> {
        // The fetch itself takes 10 s, so the second read comes 69 s after its start but 59 s
        // after its end. Counting from the start would fetch again.
        clock_->Advance(10s);
        return ++fetches_;
      },
      60s, {}, clock_);
  ASSERT_EQ(refresher->Refresh(), 1);
  clock_->Advance(59s);
  EXPECT_EQ(refresher->Refresh(), 1);
}

TEST(RefresherConcurrencyTest, ConcurrentReadersShareOneFetch) {
  constexpr int kReaders = 4;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> fetches = 0;
  auto refresher = NewRefresher(
      [&]() -> Result<std::string> {
        ++fetches;
        // Keep the fetch going until every reader has called Refresh, so that
        // readers without a shared lock would all fetch.
        std::unique_lock lock(mu);
        // The time limit lets the test fail instead of hanging if a reader never starts.
        cv.wait_for(lock, 10s, [&] { return started == kReaders; });
        return std::string("points");
      },
      60s, {}, std::make_shared<FakeClock>());

  std::vector<Result<std::string>> results(kReaders);
  {
    // Leaving this block joins the threads, so the results are complete before they are checked.
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        {
          std::lock_guard lock(mu);
          ++started;
        }
        cv.notify_all();
        // Each reader writes only its own element of a vector that is already full size, so no
        // lock is needed.
        results[i] = refresher->Refresh();
      });
    }
  }
  EXPECT_EQ(fetches.load(), 1);
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(*result, "points");
  }
}

}  // namespace
}  // namespace kelvo::adapter::cache
