/*
 * Decides when a cached value may be reused, when a fetch is due and when fetching must wait after
 * failures. Options are closures that edit one settings struct while the schedule is constructed;
 * the settings stay fixed afterwards. The caller asks Next and, after a fetch, reports Succeeded
 * or Failed, whose timestamps and failure count steer the following Next.
 */
#include "adapter/cache/refresher.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace kelvo::adapter::cache {

using namespace std::chrono_literals;

RefresherOption WithBackoff(int threshold, Duration initial, Duration repeated, Duration final) {
  return [=](RefresherSettings& s) {
    s.backoff_threshold = threshold;
    s.initial_backoff = initial;
    s.repeated_backoff = repeated;
    s.final_backoff = final;
  };
}

RefresherOption WithFailureThreshold(int threshold) {
  return [=](RefresherSettings& s) { s.failure_threshold = threshold; };
}

RefresherOption WithIntervalOffset(double fraction) {
  return [=](RefresherSettings& s) {
    // Works on the interval as earlier options left it, so repeated offsets compound: with 0.05,
    // 60 s becomes 57 s, then 54.15 s.
    const double scaled = (1.0 - fraction) * static_cast<double>(s.interval.count());
    // NaN would fail both range checks below and reach the integer cast, which is undefined for
    // it.
    if (std::isnan(scaled)) return;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (scaled >= kLimit) {
      s.interval = Duration::max();
    } else if (scaled < -kLimit) {
      s.interval = Duration::min();
    } else {
      s.interval = Duration(static_cast<Duration::rep>(scaled));  // truncates toward zero
    }
  };
}

RefresherOption WithDefaultBackoff() { return WithBackoff(3, 15s, 1min, 5min); }

RefresherOption WithDefaultFailureThreshold() { return WithFailureThreshold(2); }

RefresherOption WithDefaultIntervalOffset() { return WithIntervalOffset(0.05); }

RefresherOption WithDefaultOptions() {
  return [](RefresherSettings& s) {
    WithDefaultBackoff()(s);
    WithDefaultFailureThreshold()(s);
    WithDefaultIntervalOffset()(s);
  };
}

namespace detail {

RefreshSchedule::RefreshSchedule(Duration interval, const std::vector<RefresherOption>& options,
                                 std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {
  settings_.interval = interval;
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so it is skipped.
    if (option) option(settings_);
  }
}

RefreshSchedule::Step RefreshSchedule::Next() const {
  const Clock::MonoTime now = clock_->Now();
  // A set last_refresh_ implies a held value, which the refresher dereferences on kUseCached. With
  // an interval of zero nothing counts as fresh.
  if (last_refresh_ && now - *last_refresh_ < settings_.interval) return Step::kUseCached;
  if (BackoffInEffect(now)) return Step::kBackOff;
  return Step::kFetch;
}

void RefreshSchedule::Succeeded() {
  last_refresh_ = clock_->Now();
  last_failure_.reset();
  failure_count_ = 0;
}

void RefreshSchedule::Failed() {
  last_failure_ = clock_->Now();
  ++failure_count_;
}

void RefreshSchedule::Forget() { last_refresh_.reset(); }

bool RefreshSchedule::IsFailing() const { return failure_count_ > settings_.failure_threshold; }

bool RefreshSchedule::BackoffInEffect(Clock::MonoTime now) const {
  if (settings_.backoff_threshold <= 0 || !last_failure_) return false;
  return now - *last_failure_ < CurrentBackoff();
}

Duration RefreshSchedule::CurrentBackoff() const {
  // Widened to 64 bits so that 2 * step cannot overflow. With a threshold of 3, failures 1 to 3
  // use initial_backoff, 4 to 6 repeated_backoff, and 7 onwards final_backoff.
  const int64_t step = settings_.backoff_threshold;
  if (failure_count_ <= step) return settings_.initial_backoff;
  if (failure_count_ <= 2 * step) return settings_.repeated_backoff;
  return settings_.final_backoff;
}

Error BackoffError() { return Error("refresher: backoff is in effect"); }

Error FetchError(Error cause) {
  return Wrap("refresher: failed to refresh data", std::move(cause));
}

}  // namespace detail
}  // namespace kelvo::adapter::cache
