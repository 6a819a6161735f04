#include "bus/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testutil/log_capture.h"

namespace kelvo::bus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = Delivery::Clock;

constexpr auto kTimeout = 10s;

std::shared_ptr<const Decoded> Publication(const std::string& name) {
  auto d = std::make_shared<Decoded>();
  d->topic = "pt:j1/mt:cmd/rt:app/rn:" + name + "/ad:1";
  d->addr.resource_name = name;
  return d;
}

// The resource names in the queue, emptying it.
std::vector<std::string> Drain(MessageCh& queue) {
  std::vector<std::string> out;
  while (auto m = queue.TryPop()) out.push_back(m->addr.resource_name);
  return out;
}

class DeliveryTest : public ::testing::Test {
 protected:
  explicit DeliveryTest(std::size_t buffer = 100)
      : delivery_({.receive_ch_timeout = kTimeout, .buffer = buffer, .max_read_pause = 1s},
                  [this] { ++wakes_; }) {}

  void Hand(const std::string& name) { delivery_.Hand(Publication(name), nullptr, {}); }

  std::atomic<int> wakes_{0};
  testutil::LogCapture logs_;
  Delivery delivery_;
};

TEST_F(DeliveryTest, AFullQueueGetsItsMessagesInArrivalOrderAsRoomComes) {
  auto full = std::make_shared<MessageCh>(1);
  auto free = std::make_shared<MessageCh>(10);
  delivery_.Register("full", full, {});
  delivery_.Register("free", free, {});
  Hand("m1");
  Hand("m2");
  EXPECT_EQ(delivery_.Waiting(), 1u) << "m2 waits for the full queue";

  // Room comes: the reading thread is woken, and m3, arriving before it
  // looked again, still goes after m2.
  EXPECT_THAT(Drain(*full), ElementsAre("m1"));
  EXPECT_GE(wakes_.load(), 1);
  Hand("m3");
  delivery_.Tick(Clock::now());
  EXPECT_THAT(Drain(*full), ElementsAre("m2"));
  delivery_.Tick(Clock::now());
  EXPECT_THAT(Drain(*full), ElementsAre("m3"));
  EXPECT_EQ(delivery_.Waiting(), 0u);
  // The free queue never waited.
  EXPECT_THAT(Drain(*free), ElementsAre("m1", "m2", "m3"));
}

TEST_F(DeliveryTest, TheFirstWaitingMessageIsDroppedAfterTheReceiveTimeOut) {
  auto full = std::make_shared<MessageCh>(1);
  delivery_.Register("full", full, {});
  Hand("m1");
  Hand("m2");
  Hand("m3");
  const auto start = Clock::now();
  auto due = delivery_.Tick(start);
  EXPECT_LE(due.next, start + kTimeout);
  EXPECT_EQ(logs_.Count("<MqttAd> Channel is not read for "), 0);

  // Each waits its own time-out from when it became first.
  due = delivery_.Tick(start + kTimeout + 1ms);
  EXPECT_EQ(logs_.CountExact("<MqttAd> Channel is not read for 10"), 1);
  EXPECT_EQ(delivery_.Waiting(), 1u);
  EXPECT_GT(due.next, start + kTimeout);
  EXPECT_THAT(Drain(*full), ElementsAre("m1"));
  delivery_.Tick(Clock::now());
  EXPECT_THAT(Drain(*full), ElementsAre("m3"));
}

class SmallBufferTest : public DeliveryTest {
 protected:
  SmallBufferTest() : DeliveryTest(2) {}
};

TEST_F(SmallBufferTest, ReadingPausesForAtMostTheReadPauseThenWhatFindsNoRoomIsDropped) {
  auto full = std::make_shared<MessageCh>(1);
  auto free = std::make_shared<MessageCh>(10);
  delivery_.Register("full", full, {});
  delivery_.Register("free", free, {});
  Hand("m0");
  Hand("m1");
  auto now = Clock::now();
  EXPECT_TRUE(delivery_.Tick(now).read);
  Hand("m2");
  auto due = delivery_.Tick(now);
  EXPECT_FALSE(due.read) << "two wait: the buffer is full";
  EXPECT_LE(due.next, now + 1s);
  EXPECT_FALSE(delivery_.Tick(now + 999ms).read);
  EXPECT_TRUE(delivery_.Tick(now + 1s).read) << "the pause has a bound";
  EXPECT_TRUE(delivery_.Tick(now + 2s).read) << "and reading goes on";

  Hand("m3");
  EXPECT_EQ(logs_.CountExact("<MqttAd> Receive buffer is full, dropped msg from TOPIC: "
                             "pt:j1/mt:cmd/rt:app/rn:m3/ad:1"),
            1);
  EXPECT_THAT(Drain(*free), ElementsAre("m0", "m1", "m2", "m3")) << "a queue with room gets it";
  EXPECT_THAT(Drain(*full), ElementsAre("m0"));
  // m1 moves into the queue, m2 alone waits: the buffer has room again, but
  // the backlog has not emptied, so filling it again does not pause reading
  // a second time.
  const auto later = now + 2s;
  EXPECT_TRUE(delivery_.Tick(later).read);
  Hand("m4");
  EXPECT_TRUE(delivery_.Tick(later).read);
  EXPECT_THAT(Drain(*full), ElementsAre("m1"));
  delivery_.Tick(later);
  EXPECT_THAT(Drain(*full), ElementsAre("m2"));
  delivery_.Tick(later);
  EXPECT_THAT(Drain(*full), ElementsAre("m4"));
  // Once it has, the next backlog gets its pause.
  Hand("m5");
  Hand("m6");
  Hand("m7");
  EXPECT_FALSE(delivery_.Tick(Clock::now()).read);
}

// One read can bring a whole burst at once: what it brought before reading
// paused is kept beyond the buffer and delivered in order, nothing dropped.
TEST_F(SmallBufferTest, ABurstReadBeforeThePauseIsKeptWhole) {
  auto queue = std::make_shared<MessageCh>(1);
  delivery_.Register("q", queue, {});
  for (const char* name : {"m0", "m1", "m2", "m3", "m4", "m5"}) Hand(name);
  EXPECT_EQ(delivery_.Waiting(), 5u);
  EXPECT_EQ(logs_.Count("Receive buffer is full"), 0);
  auto now = Clock::now();
  EXPECT_FALSE(delivery_.Tick(now).read) << "more than the buffer waits";
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    for (auto& name : Drain(*queue)) got.push_back(name);
    delivery_.Tick(now);
  }
  EXPECT_THAT(got, ElementsAre("m0", "m1", "m2", "m3", "m4", "m5"));
  EXPECT_TRUE(delivery_.Tick(now).read);
}

TEST_F(DeliveryTest, AHandlerTakesAMessageOnlyWhenNothingOfItsConsumerIsQueuedOrWaiting) {
  auto queue = std::make_shared<MessageCh>(1);
  std::vector<std::string> ran;
  int claims = 0;
  delivery_.Register(
      "h", queue,
      InlineHandler{.claim = [&] { return ++claims, true; },
                    .run = [&](const Message& m) { ran.push_back(m.addr.resource_name); }});
  Delivery::Claim claim;
  // The reading thread may not run a handler now: the claim is not asked.
  delivery_.Hand(Publication("m1"), &claim, [] { return false; });
  EXPECT_FALSE(claim);
  EXPECT_EQ(claims, 0);
  // The queue holds m1: m2 goes behind it.
  delivery_.Hand(Publication("m2"), &claim, [] { return true; });
  EXPECT_FALSE(claim);
  EXPECT_EQ(claims, 0);
  EXPECT_THAT(Drain(*queue), ElementsAre("m1"));
  // m2 still waits in line, so m3 may not overtake it on this thread.
  delivery_.Hand(Publication("m3"), &claim, [] { return true; });
  EXPECT_FALSE(claim);
  delivery_.Tick(Clock::now());
  EXPECT_THAT(Drain(*queue), ElementsAre("m2"));
  delivery_.Tick(Clock::now());
  EXPECT_THAT(Drain(*queue), ElementsAre("m3"));

  // All empty: taken, and only one per claim.
  delivery_.Hand(Publication("m4"), &claim, [] { return true; });
  ASSERT_TRUE(claim);
  delivery_.Hand(Publication("m5"), &claim, [] { return true; });
  EXPECT_EQ(claims, 1);
  delivery_.Run(claim);
  EXPECT_FALSE(claim);
  EXPECT_THAT(ran, ElementsAre("m4"));
  EXPECT_THAT(Drain(*queue), ElementsAre("m5"));
}

// A handler that goes on with its queue runs what came after its message on
// the same thread, in order, as long as the reading thread may and the
// consumer stays registered; then it is told to end.
TEST_F(DeliveryTest, AHandlerGoesOnWithItsQueueWhileItMay) {
  struct Case {
    const char* name;
    int go_ons;            // further runs the reading thread allows
    bool leave_in_second;  // the consumer unregisters while running m2
    std::vector<std::string> ran;
    std::vector<bool> nexts;  // what `next` was asked, in turn
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"allowed throughout", 9, false, {"m1", "m2", "m3"}, {true, true, true}, {}},
      {"allowed once", 1, false, {"m1", "m2"}, {true, false}, {"m3"}},
      {"never allowed", 0, false, {"m1"}, {false}, {"m2", "m3"}},
      {"unregistered meanwhile", 9, true, {"m1", "m2"}, {true, false}, {"m3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<MessageCh>(10);
    std::vector<std::string> ran;
    std::vector<bool> nexts;
    delivery_.Register(
        "h", queue,
        InlineHandler{.claim = [] { return true; },
                      .run =
                          [&](const Message& m) {
                            ran.push_back(m.addr.resource_name);
                            if (c.leave_in_second && ran.size() == 2) delivery_.Unregister("h");
                          },
                      .next = [&](bool go_on) -> std::optional<Message> {
                        nexts.push_back(go_on);
                        return go_on ? queue->TryPop() : std::nullopt;
                      }});
    Delivery::Claim claim;
    for (const char* name : {"m1", "m2", "m3"}) {
      delivery_.Hand(Publication(name), &claim, [] { return true; });
    }
    ASSERT_TRUE(claim);
    int go_ons = 0;
    delivery_.Run(claim, [&] { return go_ons++ < c.go_ons; });
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(nexts, c.nexts);
    EXPECT_EQ(Drain(*queue), c.left);
    delivery_.Unregister("h");
  }
}

TEST_F(DeliveryTest, UnregisteringDropsTheLineAndWaitsForARunOnAnotherThread) {
  auto queue = std::make_shared<MessageCh>(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  delivery_.Register(
      "h", queue,
      InlineHandler{.claim = [] { return true; }, .run = [&](const Message&) { released.wait(); }});
  Delivery::Claim claim;
  delivery_.Hand(Publication("run"), &claim, [] { return true; });
  ASSERT_TRUE(claim);
  Hand("queued");
  Hand("waiting");
  EXPECT_EQ(delivery_.Waiting(), 1u);
  auto running = std::async(std::launch::async, [&] { delivery_.Run(claim); });
  auto unregistered = std::async(std::launch::async, [&] { delivery_.Unregister("h"); });
  EXPECT_EQ(unregistered.wait_for(100ms), std::future_status::timeout)
      << "unregistered while its handler still ran";
  release.set_value();
  ASSERT_EQ(unregistered.wait_for(kTimeout), std::future_status::ready);
  running.get();
  EXPECT_EQ(delivery_.Waiting(), 0u);
  // Nothing reaches the queue any more, nor does its room wake anyone.
  Hand("late");
  const int wakes = wakes_.load();
  EXPECT_THAT(Drain(*queue), ElementsAre("queued"));
  EXPECT_EQ(wakes_.load(), wakes);
}

}  // namespace
}  // namespace kelvo::bus
