#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "testutil/time_scale.h"

namespace kelvo::testutil {

// Collects what other threads report, in order; a test waits, with a limit,
// for a number of reports.
template <typename T>
class Recorder {
 public:
  void Add(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }

  // True once at least `n` items have come, false when `timeout` (stretched
  // by TimeScale()) runs out.
  template <typename Rep, typename Period>
  bool WaitCount(std::size_t n, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(timeout), [&] { return items_.size() >= n; });
  }

  std::size_t Count() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace kelvo::testutil
