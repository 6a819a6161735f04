#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvo {

// A bounded first-in first-out queue shared by producer and consumer threads.
// Pushes wait (up to a limit) for room; pops wait for an item. Close() wakes
// every waiter: after it, pushes fail and pops return nothing, discarding what
// is still queued.
//
// Waking consumers: a push wakes a sleeping consumer only when no other is
// already on its way (woken and not yet running). A consumer that takes an
// item and leaves more behind wakes the next one, so a burst still spreads
// over every consumer, one wake-up at a time, while the items that arrive
// during a wake-up are taken by the consumer already coming instead of each
// waking one of their own. Under load this saves a thread switch for most
// items.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds the item when there is room within `timeout`. False on time-out or
  // when the queue is closed.
  template <typename Rep, typename Period>
  bool PushFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    return AddAndUnlock(std::move(item), lock);
  }

  // Adds the item when there is room right now.
  bool TryPush(T item) { return PushFor(std::move(item), std::chrono::nanoseconds(0)); }

  // Waits for room without a limit; false only when the queue is closed.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    return AddAndUnlock(std::move(item), lock);
  }

  // Waits for an item; nothing when the queue is closed.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) Sleep(lock, std::nullopt);
    return TakeAndUnlock(lock);
  }

  // Waits up to `timeout` for an item; nothing on time-out or when closed.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    // A limit of a century or more is no limit (and would overflow).
    std::optional<Deadline> deadline;
    if (timeout < std::chrono::hours(24 * 365 * 100)) {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
    }
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) {
      if (!Sleep(lock, deadline)) break;
    }
    return TakeAndUnlock(lock);
  }

  std::optional<T> TryPop() { return PopFor(std::chrono::nanoseconds(0)); }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  bool AddAndUnlock(T&& item, std::unique_lock<std::mutex>& lock) {
    if (closed_) return false;
    items_.push_back(std::move(item));
    bool wake = signalled_ == 0 && sleeping_ > 0;
    if (wake) ++signalled_;
    lock.unlock();
    // Woken after the lock is free, so the consumer does not run into it.
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Waits to be woken (or until the deadline); false on time-out.
  bool Sleep(std::unique_lock<std::mutex>& lock, std::optional<Deadline> deadline) {
    ++sleeping_;
    auto woken = [&] { return closed_ || signalled_ > 0; };
    bool ok = true;
    if (deadline) {
      ok = not_empty_.wait_until(lock, *deadline, woken);
    } else {
      not_empty_.wait(lock, woken);
    }
    --sleeping_;
    if (ok && !closed_) --signalled_;
    return ok;
  }

  std::optional<T> TakeAndUnlock(std::unique_lock<std::mutex>& lock) {
    if (closed_ || items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    bool wake = !items_.empty() && signalled_ == 0 && sleeping_ > 0;
    if (wake) ++signalled_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::size_t sleeping_ = 0;   // consumers waiting for an item
  std::size_t signalled_ = 0;  // of those, woken and not yet running
  bool closed_ = false;
};

}  // namespace kelvo
