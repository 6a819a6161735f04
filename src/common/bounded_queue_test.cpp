#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Generous upper bound for anything that should happen promptly; only a
// hang or a lost wake-up comes near it.
constexpr auto kPrompt = 10s;

TEST(BoundedQueueTest, HonoursCapacityAndOrder) {
  BoundedQueue<std::string> q(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.TryPush("b"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Size(), 2u);

  EXPECT_EQ(q.TryPop(), "a");
  EXPECT_TRUE(q.TryPush("c"));
  EXPECT_EQ(q.Pop(), "b");
  EXPECT_EQ(q.PopFor(1s), "c");
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(q.Size(), 0u);

  BoundedQueue<int> one(0);  // a zero capacity still holds one item
  EXPECT_EQ(one.Capacity(), 1u);
  EXPECT_TRUE(one.TryPush(1));
  EXPECT_FALSE(one.TryPush(2));
}

TEST(BoundedQueueTest, TimedOperationsGiveUpAfterTheirTimeout) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));

  auto start = Steady::now();
  EXPECT_FALSE(q.PushFor(2, 50ms));
  auto waited = Steady::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, kPrompt);
  EXPECT_EQ(q.Size(), 1u);

  ASSERT_EQ(q.TryPop(), 1);
  start = Steady::now();
  EXPECT_EQ(q.PopFor(50ms), std::nullopt);
  waited = Steady::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, kPrompt);
}

TEST(BoundedQueueTest, BlockedPushProceedsWhenRoomIsMade) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto pushed = std::async(std::launch::async, [&] { return q.PushFor(2, kPrompt); });
  EXPECT_EQ(q.Pop(), 1);
  // Pop waits for the producer's item; it cannot come from anywhere else.
  EXPECT_EQ(q.PopFor(kPrompt), 2);
  ASSERT_EQ(pushed.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
}

// Workers that hold on to what they took (a slow handler) must not keep the
// rest of a burst from the others: no item of a burst waits for a busy
// worker. Plain Pop() callers and Consumers hand on differently, and a
// Consumer burst can find the workers all asleep or one of them busy with a
// slow item while the others sleep (one standing by).
TEST(BoundedQueueTest, BurstReachesEveryIdleWorkerWhileOthersAreBusy) {
  constexpr int kConsumers = 4;
  struct Case {
    const char* name;
    bool as_consumer;     // BoundedQueue::Consumer instead of plain Pop()
    bool one_busy_first;  // one worker already holds a slow item
  };
  const Case cases[] = {{"plain pop, all asleep", false, false},
                        {"consumers, all asleep", true, false},
                        {"consumers, one busy first", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(16, 5ms);
    std::mutex mu;
    std::condition_variable changed;
    int taken = 0;
    bool release = false;
    auto hold = [&] {
      std::unique_lock lock(mu);
      ++taken;
      changed.notify_all();
      // Busy until told to let go.
      changed.wait(lock, [&] { return release; });
    };
    std::vector<std::jthread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
      consumers.emplace_back([&] {
        if (c.as_consumer) {
          BoundedQueue<int>::Consumer consumer(q);
          while (consumer.Pop()) hold();
        } else {
          while (q.Pop()) hold();
        }
      });
    }
    if (c.one_busy_first) {
      ASSERT_TRUE(q.TryPush(-1));
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, kPrompt, [&] { return taken == 1; }));
    }
    std::this_thread::sleep_for(20ms);  // let the idle ones reach their wait
    // The burst fills every worker: a busy one already holds its item.
    for (int i = c.one_busy_first ? 1 : 0; i < kConsumers; ++i) ASSERT_TRUE(q.TryPush(i));

    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, kPrompt, [&] { return taken == kConsumers; }))
        << "taken: " << taken;
    EXPECT_EQ(q.Size(), 0u);
    release = true;
    changed.notify_all();
    lock.unlock();
    q.Close();
  }
}

TEST(BoundedQueueTest, CloseWakesWaitersAndDiscardsItems) {
  BoundedQueue<int> empty(1);
  std::promise<void> waiting;
  auto popped = std::async(std::launch::async, [&] {
    waiting.set_value();
    return empty.Pop();
  });
  waiting.get_future().wait();
  empty.Close();
  ASSERT_EQ(popped.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(popped.get(), std::nullopt);

  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  std::promise<void> pushing;
  auto pushed = std::async(std::launch::async, [&] {
    pushing.set_value();
    return full.Push(2);
  });
  pushing.get_future().wait();
  full.Close();
  ASSERT_EQ(pushed.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(pushed.get());

  // Items still queued at Close are gone; nothing gets in afterwards.
  EXPECT_TRUE(full.Closed());
  EXPECT_EQ(full.Size(), 0u);
  EXPECT_EQ(full.TryPop(), std::nullopt);
  EXPECT_EQ(full.PopFor(1s), std::nullopt);
  EXPECT_FALSE(full.TryPush(3));
  EXPECT_FALSE(full.Push(3));
  EXPECT_FALSE(full.PushFor(3, 1s));
}

// Lending: a caller takes an idle Consumer's place for one item. The states
// are set up with Consumers on this thread: one made and not popping is
// idle, one that popped an item and has not asked again is busy.
TEST(BoundedQueueTest, LendsOnlyAnIdleConsumersPlaceAndOnlyWhenNothingIsQueued) {
  struct Case {
    const char* name;
    int consumers;
    int busy;        // of them, holding an item
    bool queued;     // an item waits in the queue
    bool closed;
    int lendable;    // places TryLend hands out one after another
  };
  const Case cases[] = {
      {"no consumers", 0, 0, false, false, 0},
      {"one idle", 1, 0, false, false, 1},
      {"three idle", 3, 0, false, false, 3},
      {"one busy, two idle", 3, 1, false, false, 2},
      {"all busy", 2, 2, false, false, 0},
      {"an item is queued", 2, 0, true, false, 0},
      {"closed", 2, 0, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(10);
    std::vector<std::unique_ptr<BoundedQueue<int>::Consumer>> consumers;
    for (int i = 0; i < c.consumers; ++i) {
      consumers.push_back(std::make_unique<BoundedQueue<int>::Consumer>(q));
    }
    for (int i = 0; i < c.busy; ++i) {
      ASSERT_TRUE(q.TryPush(i));
      ASSERT_EQ(consumers[i]->Pop(), i);
    }
    if (c.queued) {
      ASSERT_TRUE(q.TryPush(99));
    }
    if (c.closed) q.Close();
    int lent = 0;
    while (lent <= c.consumers && q.TryLend()) ++lent;
    EXPECT_EQ(lent, c.lendable);
    // A place given back can be lent again.
    if (lent > 0) {
      q.GiveBack();
      EXPECT_TRUE(q.TryLend());
    }
    for (int i = 0; i < lent; ++i) q.GiveBack();
  }
}

// With the places of all idle Consumers lent, a queued item waits for one to
// come back: one worker still handles one item at a time. The idle Consumer
// either sleeps (nobody busy) or stands by, looking at the queue now and
// then on its own (another Consumer busy).
TEST(BoundedQueueTest, ALentPlaceHoldsQueuedItemsBackUntilItIsGivenBack) {
  for (bool other_busy : {false, true}) {
    SCOPED_TRACE(other_busy ? "another Consumer busy" : "the only Consumer");
    BoundedQueue<int> q(10, 2ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::jthread holder;
    if (other_busy) {
      std::promise<void> holding;
      holder = std::jthread([&] {
        BoundedQueue<int>::Consumer consumer(q);
        if (consumer.Pop() == 0) holding.set_value();
        released.wait();
      });
      ASSERT_TRUE(q.TryPush(0));
      ASSERT_EQ(holding.get_future().wait_for(kPrompt), std::future_status::ready);
    }
    std::promise<void> ready;
    auto taken = std::async(std::launch::async, [&] {
      BoundedQueue<int>::Consumer consumer(q);
      ready.set_value();
      return consumer.Pop();
    });
    ready.get_future().wait();
    ASSERT_TRUE(q.TryLend());
    ASSERT_TRUE(q.TryPush(1));
    EXPECT_EQ(taken.wait_for(100ms), std::future_status::timeout)
        << "a Consumer took an item while its place was lent";
    EXPECT_EQ(q.Size(), 1u);
    q.GiveBack();
    ASSERT_EQ(taken.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(taken.get(), 1);
    release.set_value();
  }
}

// Two workers, each taking items as a Consumer; the items they took.
class TwoWorkers {
 public:
  explicit TwoWorkers(BoundedQueue<int>& q) : q_(q) {
    for (auto& t : threads_) {
      t = std::jthread([this] {
        BoundedQueue<int>::Consumer consumer(q_);
        {
          std::lock_guard lock(mu_);
          ++ready_;
        }
        cv_.notify_all();
        while (auto item = consumer.Pop()) {
          std::lock_guard lock(mu_);
          taken_.push_back(*item);
          cv_.notify_all();
        }
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_ == 2; });
  }

  // Waits until both sleep in Pop(), where only a wake-up brings them out
  // (a worker on its way to Pop() takes what it finds queued).
  bool Asleep() const {
    const auto until = Steady::now() + kPrompt;
    while (q_.Sleeping() < 2) {
      if (Steady::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  ~TwoWorkers() { q_.Close(); }

  // Waits up to `wait` until they have taken `n` items; the items taken.
  std::vector<int> Taken(std::size_t n, Steady::duration wait = kPrompt) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return taken_.size() >= n; });
    return taken_;
  }

 private:
  BoundedQueue<int>& q_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = 0;
  std::vector<int> taken_;
  std::jthread threads_[2];
};

// A lender goes on with what was queued after its item, in order, without a
// worker being woken for each item; once it finds the queue empty its place
// is free again. Held up, it leaves the items to the workers when roused or
// when it gives its place back.
TEST(BoundedQueueTest, ALenderGoesOnWithTheQueueUnlessItIsRoused) {
  enum class End { kTakesAll, kRoused, kGivesBack };
  struct Case {
    const char* name;
    End end;
  };
  for (const Case c : {Case{"takes all", End::kTakesAll}, Case{"roused", End::kRoused},
                       Case{"gives back", End::kGivesBack}}) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(10, 2ms);
    TwoWorkers workers(q);
    ASSERT_TRUE(workers.Asleep());
    ASSERT_TRUE(q.TryLend());
    ASSERT_TRUE(q.TryPush(1));
    ASSERT_TRUE(q.TryPush(2));
    EXPECT_TRUE(workers.Taken(1, 100ms).empty()) << "a worker was woken for a lender's item";
    switch (c.end) {
      case End::kTakesAll:
        EXPECT_EQ(q.TakeLent(), 1);
        EXPECT_EQ(q.TakeLent(), 2);
        EXPECT_EQ(q.TakeLent(), std::nullopt);
        // The place is back: pushes wake the workers again.
        ASSERT_TRUE(q.TryPush(3));
        EXPECT_EQ(workers.Taken(1), std::vector<int>{3});
        break;
      case End::kRoused:
        q.Rouse();
        EXPECT_EQ(workers.Taken(2).size(), 2u);
        // Still lent, but what comes now is for the workers too.
        ASSERT_TRUE(q.TryPush(3));
        EXPECT_EQ(workers.Taken(3).size(), 3u);
        q.GiveBack();
        break;
      case End::kGivesBack:
        q.GiveBack();
        EXPECT_EQ(workers.Taken(2).size(), 2u);
        break;
    }
    EXPECT_EQ(q.Size(), 0u);
  }
}

TEST(BoundedQueueTest, ManyProducersAndConsumersDeliverEveryItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 2500;
  constexpr int kStop = -1;
  BoundedQueue<int> q(8);  // small, so producers block often

  std::vector<std::vector<int>> received(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&q, &received, c] {
        while (auto item = q.Pop()) {
          if (*item == kStop) return;
          received[c].push_back(*item);
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
        });
      }
    }
    for (int c = 0; c < kConsumers; ++c) ASSERT_TRUE(q.PushFor(kStop, kPrompt));
  }

  std::vector<int> count(kProducers * kPerProducer, 0);
  for (const auto& items : received) {
    // Each consumer sees every producer's items in the order they were pushed.
    std::vector<int> last(kProducers, -1);
    for (int item : items) {
      ASSERT_GE(item, 0);
      ASSERT_LT(item, kProducers * kPerProducer);
      ++count[item];
      const int producer = item / kPerProducer;
      EXPECT_GT(item, last[producer]);
      last[producer] = item;
    }
  }
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(count[i], 1) << "item " << i;
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace kelvo
