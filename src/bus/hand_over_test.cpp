#include "bus/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kelvo::bus {
namespace {

using namespace std::chrono_literals;

constexpr auto kFollowWait = 10s;
// A take-over limit that no run in these tests reaches, where the default of
// a few milliseconds would make a preempted test thread look like a slow run.
constexpr auto kNoTakeOver = std::chrono::hours(1);

// Thread 1 follows on a thread of its own until it leads or the hand-over
// ends; the future tells which, and `took_over` whether it took the
// connection over from a leader in a run.
std::future<bool> Follower(HandOver& hand_over, std::atomic<bool>* took_over = nullptr) {
  return std::async(std::launch::async, [&hand_over, took_over] {
    bool took = false;
    const bool leads = hand_over.Lead(1, &took);
    if (took_over) *took_over = took;
    return leads;
  });
}

// Waits until the follower stands by, then begins a run on thread 0.
bool AwaitStandBy(HandOver& hand_over) {
  return hand_over.AwaitFollower(kFollowWait) && hand_over.BeginRun(0);
}

TEST(HandOverTest, TheLeaderRunsAHandlerOnlyWhileTheFollowerStandsBy) {
  HandOver hand_over(kNoTakeOver);
  bool took_over = true;
  ASSERT_TRUE(hand_over.Lead(0, &took_over));
  EXPECT_FALSE(took_over) << "it led from the start";
  EXPECT_FALSE(hand_over.BeginRun(0)) << "nobody stands by";
  EXPECT_FALSE(hand_over.BeginRun(1)) << "thread 1 does not lead";
  EXPECT_FALSE(hand_over.AwaitFollower(10ms)) << "nobody stands by";
  auto follower = Follower(hand_over);
  ASSERT_TRUE(AwaitStandBy(hand_over));
  EXPECT_TRUE(hand_over.EndRun(0));
  hand_over.End();
  ASSERT_EQ(follower.wait_for(kFollowWait), std::future_status::ready);
  EXPECT_FALSE(follower.get());
  EXPECT_FALSE(hand_over.AwaitFollower(kFollowWait)) << "ended";
}

TEST(HandOverTest, ASlowRunHandsTheConnectionOverAndAFastOneDoesNot) {
  struct Case {
    const char* name;
    bool slow;
  };
  for (const Case c : {Case{"fast runs", false}, Case{"a slow run", true}}) {
    SCOPED_TRACE(c.name);
    // A generous limit, so that a busy machine does not make a fast run look
    // slow.
    HandOver hand_over(50ms);
    ASSERT_TRUE(hand_over.Lead(0));
    std::atomic<bool> took_over{false};
    auto follower = Follower(hand_over, &took_over);
    ASSERT_TRUE(AwaitStandBy(hand_over));
    if (c.slow) {
      // Stays inside the run until the follower has taken over.
      ASSERT_EQ(follower.wait_for(kFollowWait), std::future_status::ready);
      EXPECT_TRUE(follower.get());
      EXPECT_TRUE(took_over.load()) << "not told it took over";
      EXPECT_FALSE(hand_over.Leads(0));
      EXPECT_TRUE(hand_over.EndRun(0));
      // The old leader now follows: the new one may run handlers.
      auto old_leader = std::async(std::launch::async, [&] { return hand_over.Lead(0); });
      const auto until = std::chrono::steady_clock::now() + kFollowWait;
      bool ran = false;
      while (!ran && std::chrono::steady_clock::now() < until) ran = hand_over.BeginRun(1);
      EXPECT_TRUE(ran);
      hand_over.EndRun(1);
      hand_over.End();
      EXPECT_FALSE(old_leader.get());
    } else {
      EXPECT_TRUE(hand_over.EndRun(0));
      // Short runs one after the other for several watches: one is nearly
      // always going on when the follower looks, but never the same one.
      const auto until = std::chrono::steady_clock::now() + 400ms;
      while (std::chrono::steady_clock::now() < until) {
        if (hand_over.BeginRun(0)) {
          std::this_thread::sleep_for(1ms);
          EXPECT_TRUE(hand_over.EndRun(0));
        }
      }
      EXPECT_TRUE(hand_over.Leads(0));
      EXPECT_EQ(follower.wait_for(0ms), std::future_status::timeout) << "took over";
      hand_over.End();
      EXPECT_FALSE(follower.get());
      EXPECT_FALSE(took_over.load()) << "ended, not taken over";
    }
  }
}

TEST(HandOverTest, EndLeavesAThreadInsideARunToFinishOnItsOwn) {
  HandOver hand_over(kNoTakeOver);
  ASSERT_TRUE(hand_over.Lead(0));
  auto follower = Follower(hand_over);
  ASSERT_TRUE(AwaitStandBy(hand_over));
  auto ended = hand_over.End();
  EXPECT_TRUE(ended.in_run[0]);
  EXPECT_FALSE(ended.in_run[1]);
  EXPECT_FALSE(hand_over.EndRun(0)) << "must not touch its owner any more";
  EXPECT_FALSE(follower.get());
  EXPECT_FALSE(hand_over.Lead(0));
}

}  // namespace
}  // namespace kelvo::bus
