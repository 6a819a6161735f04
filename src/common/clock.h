#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>

namespace kelvo {

// `t + d`, held at the clock's first or last instant instead of overflowing:
// a wait of a setting's length ends when it should, however long the setting.
template <typename C, typename D>
std::chrono::time_point<C, D> SaturatingAdd(std::chrono::time_point<C, D> t,
                                            std::type_identity_t<D> d) {
  using TP = std::chrono::time_point<C, D>;
  const D since_epoch = t.time_since_epoch();
  if (d > D::zero() && since_epoch > D::max() - d) return TP::max();
  if (d < D::zero() && since_epoch < D::min() - d) return TP::min();
  return t + d;
}

// The source of time for everything that schedules or measures: monotonic
// time for elapsed spans and wall time for stamps. Production code takes a
// shared Clock (SystemClock by default); tests pass a FakeClock and move it.
class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
};

// The real clocks.
class SystemClock : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

// The process's one SystemClock.
inline std::shared_ptr<Clock> DefaultClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// A clock that stands still until told to move; both readings move together.
// Safe to read and move from several threads.
class FakeClock : public Clock {
 public:
  FakeClock()
      : mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
        wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {}

  MonoTime Now() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  WallTime WallNow() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mu_);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  MonoTime mono_;
  WallTime wall_;
};

}  // namespace kelvo
