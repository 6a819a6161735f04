#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
// already on its way (woken and not yet running), so the items that arrive
// during a wake-up are taken by the consumer already coming instead of each
// waking one of their own. Under load this saves a thread switch for most
// items.
//
// What the first consumer leaves behind must still reach the others when it
// is slow with its own item. Plain Pop() callers hand on at once: a consumer
// that takes an item and leaves more wakes the next. A Consumer (a worker
// that takes items one after another and counts as busy until it asks for
// the next) hands on more cheaply: while any Consumer is busy, one sleeping
// Consumer stands by with a short limit (`standby`) instead of sleeping
// without one, and takes what it finds queued when the limit runs out. Nor
// does a push wake anyone then: the busy Consumer takes the item when it is
// done, or the one standing by does. A stream of fast items thus stays with
// the worker that is already running, without a thread switch per item, and
// a slow item holds the rest back by at most the standby limit. With no
// Consumer busy nobody stands by, so an idle queue costs nothing.
//
// Lending: a producer that can handle an item itself (the thread that
// received it) may take an idle Consumer's place for it instead of queueing
// it (TryLend, then GiveBack). It then counts as one more busy Consumer:
// Consumers take items only while fewer of them are busy than there are
// Consumers left after the lent places, so as many items are handled at once
// as there are Consumers, whoever handles them. While a place is lent, pushes
// wake nobody: the lender goes on with what was queued after its item
// (TakeLent), as a busy Consumer would, and GiveBack wakes a Consumer for
// what it leaves. Should the lender be held up, Rouse() lets pushes wake
// Consumers again and wakes one for what is queued.
template <typename T>
class BoundedQueue {
 public:
  static constexpr std::chrono::milliseconds kDefaultStandby{2};

  explicit BoundedQueue(std::size_t capacity,
                        std::chrono::steady_clock::duration standby = kDefaultStandby)
      : capacity_(capacity == 0 ? 1 : capacity), standby_limit_(standby) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // One worker's view of the queue: it is busy from a Pop() that returns an
  // item until its next Pop() (or its end).
  class Consumer {
   public:
    explicit Consumer(BoundedQueue& queue) : queue_(queue) { queue_.Join(); }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;
    ~Consumer() { queue_.Leave(busy_); }

    // Waits for an item; nothing when the queue is closed.
    std::optional<T> Pop() { return queue_.PopAsConsumer(busy_); }

   private:
    BoundedQueue& queue_;
    bool busy_ = false;
  };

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

  // Takes the place of an idle Consumer for one item that the caller handles
  // itself. True when the queue is open and empty (queued items come first)
  // and fewer Consumers are busy than there are; the caller then owes a
  // GiveBack().
  bool TryLend() {
    std::lock_guard lock(mu_);
    if (closed_ || !items_.empty() || busy_ + lent_ >= consumers_) return false;
    ++lent_;
    lender_keeps_ = true;
    return true;
  }

  // Ends a TryLend(): a Consumer may take what was queued meanwhile.
  void GiveBack() {
    std::unique_lock lock(mu_);
    GiveBackAndUnlock(lock);
  }

  // For a lender done with its item: the next queued item, which it handles
  // in the same place, or nothing once the queue is empty (or closed), and
  // then the place is given back as by GiveBack().
  std::optional<T> TakeLent() {
    std::unique_lock lock(mu_);
    if (!closed_ && !items_.empty()) return TakeAndUnlock(lock);
    GiveBackAndUnlock(lock);
    return std::nullopt;
  }

  // The lender is held up: what is queued, and what comes, is for the
  // Consumers again.
  void Rouse() {
    std::unique_lock lock(mu_);
    lender_keeps_ = false;
    WakeForQueuedAndUnlock(lock);
  }

  // Calls `listener` whenever taking an item makes room in a full queue,
  // after the queue's lock is let go (so it may not wait long: it runs on the
  // consumer's thread). One listener at a time; an empty one removes it.
  void OnRoom(std::function<void()> listener) {
    auto next =
        listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    std::lock_guard lock(mu_);
    on_room_ = std::move(next);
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
  // Consumers asleep waiting for an item.
  std::size_t Sleeping() const {
    std::lock_guard lock(mu_);
    return sleeping_;
  }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  bool AddAndUnlock(T&& item, std::unique_lock<std::mutex>& lock) {
    if (closed_) return false;
    items_.push_back(std::move(item));
    // While a Consumer is busy and another stands by, the item is left to
    // whichever of the two comes first.
    bool wake = CanWakeConsumer() && !(busy_ > 0 && standing_by_);
    if (wake) ++signalled_;
    lock.unlock();
    // Woken after the lock is free, so the consumer does not run into it.
    if (wake) not_empty_.notify_one();
    return true;
  }

  std::optional<T> PopAsConsumer(bool& busy) {
    std::unique_lock lock(mu_);
    if (busy) --busy_;
    busy = false;
    // Lent places count as busy Consumers.
    while (!closed_ && (items_.empty() || busy_ + lent_ >= consumers_)) {
      if (busy_ == 0 || standing_by_) {
        Sleep(lock, std::nullopt);
        continue;
      }
      standing_by_ = true;
      bool woken = Sleep(lock, std::chrono::steady_clock::now() + standby_limit_);
      standing_by_ = false;
      // Run out: whatever is queued now has nobody else coming for it soon.
      if (!woken) continue;
    }
    auto item = TakeAndUnlock(lock, [&] { ++busy_; });
    busy = item.has_value();
    return item;
  }

  void Join() {
    std::lock_guard lock(mu_);
    ++consumers_;
  }

  void Leave(bool busy) {
    std::lock_guard lock(mu_);
    if (busy) --busy_;
    --consumers_;
  }

  // Whether a push or a hand-on should wake a sleeping consumer: nobody is on
  // the way yet, no lender goes on with the queue, and (with Consumers) one
  // of them may take an item now.
  bool CanWakeConsumer() const {
    return signalled_ == 0 && sleeping_ > 0 && !lender_keeps_ &&
           (consumers_ == 0 || busy_ + lent_ < consumers_);
  }

  void GiveBackAndUnlock(std::unique_lock<std::mutex>& lock) {
    if (--lent_ == 0) lender_keeps_ = false;
    WakeForQueuedAndUnlock(lock);
  }

  // Wakes one sleeper for what is queued, if one may take it now; the
  // notification goes out after the lock is let go.
  void WakeForQueuedAndUnlock(std::unique_lock<std::mutex>& lock) {
    bool wake = !items_.empty() && CanWakeConsumer();
    if (wake) ++signalled_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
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
    return TakeAndUnlock(lock, [] {});
  }

  // Takes the first item; `taken` runs under the lock once it is.
  template <typename Taken>
  std::optional<T> TakeAndUnlock(std::unique_lock<std::mutex>& lock, Taken taken) {
    if (closed_ || items_.empty()) return std::nullopt;
    std::shared_ptr<const std::function<void()>> on_room;
    if (items_.size() == capacity_) on_room = on_room_;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    taken();
    // Hand on what is left, unless a consumer standing by will see to it.
    bool wake = !items_.empty() && CanWakeConsumer() && !standing_by_;
    if (wake) ++signalled_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    not_full_.notify_one();
    if (on_room) (*on_room)();
    return item;
  }

  const std::size_t capacity_;
  const std::chrono::steady_clock::duration standby_limit_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::size_t sleeping_ = 0;   // consumers waiting for an item
  std::size_t signalled_ = 0;  // of those, woken and not yet running
  std::size_t consumers_ = 0;  // Consumers made and not yet ended
  std::size_t busy_ = 0;       // Consumers holding an item they took
  std::size_t lent_ = 0;       // places of idle Consumers taken by TryLend
  bool standing_by_ = false;   // a sleeping Consumer waits with the standby limit
  bool lender_keeps_ = false;  // a lender goes on with what is queued: nobody is woken
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> on_room_;
};

}  // namespace kelvo
