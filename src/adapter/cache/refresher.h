#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"

namespace kelvo::adapter::cache {

// Fetches a value from a slow or unreliable source.
template <typename T>
using RefreshFunc = std::function<Result<T>()>;

// Keeps the last value fetched from a source and fetches again at most once
// per interval; after failures it refuses to fetch for growing waits.
//
// The value type is a template parameter rather than a type-erased value:
// every refresher has one source whose result has one type, so callers get
// that type back and a mismatch is a compile error instead of a run-time one.
//
// All operations of one refresher are serialised on one lock that is also
// held across the fetch, so concurrent callers cause at most one fetch and
// those that waited see its result as fresh.
template <typename T>
class Refresher {
 public:
  virtual ~Refresher() = default;

  // The cached value while it is fresh; otherwise fetches. Fails with
  // "refresher: backoff is in effect" without fetching while a backoff runs
  // (even when a stale value is held), and with
  // "refresher: failed to refresh data: <cause>" when the fetch fails.
  virtual Result<T> Refresh() = 0;
  // Forgets the cached value so that the next Refresh fetches. Keeps the
  // failure count, so a backoff in progress still holds.
  virtual void Reset() = 0;
  // True while the consecutive failures exceed the failure threshold.
  virtual bool IsFailing() = 0;
};

// What the options of a refresher set. A threshold of 0 (or less) for the
// backoff means no backoff.
struct RefresherSettings {
  Duration interval{0};          // how long a fetched value stays fresh
  int failure_threshold = 0;     // IsFailing once failures exceed it
  int backoff_threshold = 0;     // failures per step of the backoff schedule
  Duration initial_backoff{0};   // failures 1 .. threshold
  Duration repeated_backoff{0};  // failures threshold+1 .. 2*threshold
  Duration final_backoff{0};     // failures beyond 2*threshold
};

// Changes the settings of a refresher once, when it is made.
using RefresherOption = std::function<void(RefresherSettings&)>;

// Sets the backoff schedule: after a failure, no fetch for `initial` while
// the consecutive failures are at most `threshold`, for `repeated` while they
// are at most 2 x `threshold`, and for `final` beyond.
RefresherOption WithBackoff(int threshold, Duration initial, Duration repeated, Duration final);
// Sets the number of consecutive failures that IsFailing tolerates.
RefresherOption WithFailureThreshold(int threshold);
// Shortens the interval by a fraction: (1 - fraction) x interval, computed in
// double precision and truncated toward zero to whole nanoseconds, so that a
// value fetched by one periodic run is stale for the next one. A result
// beyond the range of Duration saturates; a NaN fraction changes nothing.
RefresherOption WithIntervalOffset(double fraction);
// WithBackoff(3, 15 s, 1 min, 5 min).
RefresherOption WithDefaultBackoff();
// WithFailureThreshold(2).
RefresherOption WithDefaultFailureThreshold();
// WithIntervalOffset(0.05).
RefresherOption WithDefaultIntervalOffset();
// The three defaults above, in that order.
RefresherOption WithDefaultOptions();

namespace detail {

// The timing rules of a refresher, without its value. Not synchronised: the
// refresher calls it under its own lock.
class RefreshSchedule {
 public:
  enum class Step { kUseCached, kBackOff, kFetch };

  RefreshSchedule(Duration interval, const std::vector<RefresherOption>& options,
                  std::shared_ptr<Clock> clock);

  // What Refresh does now.
  Step Next() const;
  void Succeeded();
  void Failed();
  void Forget();
  bool IsFailing() const;

 private:
  bool BackoffInEffect(Clock::MonoTime now) const;
  Duration CurrentBackoff() const;

  RefresherSettings settings_;
  std::shared_ptr<Clock> clock_;
  std::optional<Clock::MonoTime> last_refresh_;
  std::optional<Clock::MonoTime> last_failure_;
  int64_t failure_count_ = 0;
};

Error BackoffError();
Error FetchError(Error cause);

template <typename T>
class RefresherImpl final : public Refresher<T> {
 public:
  RefresherImpl(RefreshFunc<T> fetch, Duration interval,
                const std::vector<RefresherOption>& options, std::shared_ptr<Clock> clock)
      : fetch_(std::move(fetch)), schedule_(interval, options, std::move(clock)) {}

  Result<T> Refresh() override {
    std::lock_guard lock(mu_);
    switch (schedule_.Next()) {
      case RefreshSchedule::Step::kUseCached:
        return *value_;
      case RefreshSchedule::Step::kBackOff:
        return Fail(BackoffError());
      case RefreshSchedule::Step::kFetch:
        break;
    }
    Result<T> fetched = fetch_();
    if (!fetched) {
      schedule_.Failed();
      return Fail(FetchError(std::move(fetched.error())));
    }
    value_ = *fetched;
    schedule_.Succeeded();
    return fetched;
  }

  void Reset() override {
    std::lock_guard lock(mu_);
    value_.reset();
    schedule_.Forget();
  }

  bool IsFailing() override {
    std::lock_guard lock(mu_);
    return schedule_.IsFailing();
  }

 private:
  std::mutex mu_;  // held across every operation, the fetch included
  RefreshFunc<T> fetch_;
  RefreshSchedule schedule_;
  std::optional<T> value_;
};

template <typename F>
using FetchedType = typename std::invoke_result_t<F&>::value_type;

// A callable without arguments that returns Result<T> for some T.
template <typename F>
concept FetchFunction = std::same_as<std::invoke_result_t<F&>, Result<FetchedType<F>>>;

}  // namespace detail

// Makes a refresher over `fetch`, a callable returning Result<T>. The
// options apply in order after the interval is set. Nothing is fetched until
// the first Refresh. Times come from `clock`.
//
//   auto points = NewRefresher([&] { return client.GetPoints(id); }, 60s,
//                              {WithDefaultOptions()});
template <detail::FetchFunction F>
std::unique_ptr<Refresher<detail::FetchedType<F>>> NewRefresher(
    F fetch, Duration interval, const std::vector<RefresherOption>& options = {},
    std::shared_ptr<Clock> clock = DefaultClock()) {
  using T = detail::FetchedType<F>;
  return std::make_unique<detail::RefresherImpl<T>>(RefreshFunc<T>(std::move(fetch)), interval,
                                                    options, std::move(clock));
}

}  // namespace kelvo::adapter::cache
