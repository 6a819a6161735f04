/*
 * Checks tasks, their voters and the manager that runs them, the manager with real threads and
 * real time. Handlers and voters record their calls in counters or raise flags; the test thread
 * waits on these with a limit, stops the manager and then checks the totals. Stop joins the task
 * threads, so plain variables written by a handler can be read without a lock afterwards. The
 * manager is declared after whatever its handlers capture by reference, so an assertion that ends
 * a test early destroys the manager, and joins its threads, before those objects go.
 */
#include "task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "lifecycle/lifecycle.h"
#include "testutil/log_capture.h"
#include "testutil/recorder.h"

namespace kelvo::task {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limit for events that must happen; it is generous because a passing wait ends early. Checks that
// nothing happens use short limits such as 50ms, as they sit out the whole time when they pass.
constexpr auto kTimeout = 10s;

// Counts calls and remembers when each began; tests wait on it with a limit.
class Counter : public testutil::Recorder<Clock::time_point> {
 public:
  void Record() { Add(Clock::now()); }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout) {
    return WaitCount(n, timeout);
  }
  std::vector<Clock::time_point> Times() { return Items(); }
};

// A one-shot flag that a test can wait for with a limit.
class Flag {
 public:
  // Notifies with the lock held, so a waiter cannot return and destroy the flag while notify_all
  // still uses it. The flag is never cleared.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Returns true at once if the flag is already set, so a Set that comes before the wait is not
  // lost. False means the time ran out.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A voter with a constant answer that first records the call in `asked`, if given. The counter is
// held by plain pointer and must outlive every use of the voter.
VoterPtr Fixed(bool vote, Counter* asked = nullptr) {
  return std::make_shared<VoterFn>([vote, asked] {
    if (asked) asked->Record();
    return vote;
  });
}

std::vector<std::string> ErrorMessages(const testutil::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& entry : logs.Entries()) {
    if (entry.level == log::Level::kError) out.push_back(entry.message);
  }
  return out;
}

TEST(TaskTest, VoteAsksVotersInOrderUntilTheFirstRefusal) {
  struct Case {
    std::vector<bool> votes;
    bool expected;
    std::vector<std::size_t> asked;
  };
  // The last field is how often each voter is asked. With votes true, false, true the second one
  // ends the vote, so the third stays at 0. No voters at all counts as agreement.
  const Case cases[] = {
      {{}, true, {}},
      {{true}, true, {1}},
      {{false}, false, {1}},
      {{true, true, true}, true, {1, 1, 1}},
      {{false, true}, false, {1, 0}},
      {{true, false, true}, false, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.votes));
    // Sized once and never grown, because the voters keep pointers to the elements.
    std::vector<Counter> asked(c.votes.size());
    std::vector<VoterPtr> voters;
    for (std::size_t i = 0; i < c.votes.size(); ++i) voters.push_back(Fixed(c.votes[i], &asked[i]));
    Task task = New([] {}, 0s, voters);
    EXPECT_EQ(task.Vote(), c.expected);
    std::vector<std::size_t> counts;
    for (auto& a : asked) counts.push_back(a.Count());
    EXPECT_EQ(counts, c.asked);
  }
}

TEST(TaskTest, CombineKeepsTheOrderOfListsAndTasks) {
  // The interval serves only as a label to recognise each task by; these tasks are never run.
  auto task = [](int n) { return New([] {}, Duration(n)); };
  Tasks combined = Combine({{task(1), task(2)}, {}, {task(3)}, {task(4), task(5)}});
  std::vector<int64_t> order;
  for (const auto& t : combined) order.push_back(t.duration.count());
  EXPECT_THAT(order, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(Combine({}), IsEmpty());
}

TEST(TaskTest, LifecycleVotersReadTheStateAtEveryVote) {
  auto lc = lifecycle::New();
  VoterPtr running = WhenAppIsRunning(lc);
  VoterPtr startup_error = WhenAppEncounteredStartupError(lc);
  VoterPtr connected = WhenAppIsConnected(lc);
  VoterPtr not_connected = WhenNot(connected);

  struct Step {
    std::string app, connection;
    bool running, startup_error, connected;
  };
  // The voters are made once, before the loop, so an answer that changes between steps proves a
  // fresh read. The lower-case "connected" in the last step must not match: the comparison is
  // exact.
  const Step steps[] = {
      {"STARTING", "NA", false, false, false},
      {"RUNNING", "NA", true, false, false},
      {"STARTUP_ERROR", "CONNECTED", false, true, true},
      {"RUNNING", "CONNECTED", true, false, true},
      {"TERMINATING", "DISCONNECTED", false, false, false},
      {"NOT_CONFIGURED", "connected", false, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.app + " " + s.connection);
    lc->SetAppState(s.app);
    lc->SetConnectionState(s.connection);
    EXPECT_EQ(running->Vote(), s.running);
    EXPECT_EQ(startup_error->Vote(), s.startup_error);
    EXPECT_EQ(connected->Vote(), s.connected);
    EXPECT_EQ(not_connected->Vote(), !s.connected);
  }
}

TEST(ManagerTest, RunOnceTaskRunsExactlyOnceWhenVotersAgree) {
  for (bool vote : {true, false}) {
    SCOPED_TRACE(vote);
    Counter runs, asked;
    auto manager = NewManager({New([&] { runs.Record(); }, 0s, {Fixed(vote, &asked)})});
    ASSERT_TRUE(manager->Start());
    // Waits for the voter and not for the handler, since the handler is never called when the vote
    // is false.
    ASSERT_TRUE(asked.WaitForCount(1, kTimeout));
    ASSERT_TRUE(manager->Stop());
    // Stop has waited for the task thread, so the counts are final.
    EXPECT_EQ(runs.Count(), vote ? 1u : 0u);
    EXPECT_EQ(asked.Count(), 1u);
  }
}

TEST(ManagerTest, IntervalTaskRunsAtStartAndStopInterruptsTheWait) {
  // The longest interval must neither overflow the schedule nor spin.
  for (Duration interval : {Duration(1h), Duration::max()}) {
    SCOPED_TRACE(interval.count());
    Counter runs;
    auto manager = NewManager({New([&] { runs.Record(); }, interval)});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(runs.WaitForCount(1, kTimeout)) << "the first run is due at start";
    // The second run is at least an hour away, so a second record within 50ms would mean that the
    // deadline had wrapped round or the loop was spinning.
    EXPECT_FALSE(runs.WaitForCount(2, 50ms));

    auto before_stop = Clock::now();
    ASSERT_TRUE(manager->Stop());
    // The task thread is asleep until a far tick here. Only the stop signal can wake it in time;
    // sitting out the interval would exceed the limit by far.
    EXPECT_LT(Clock::now() - before_stop, kTimeout);
    EXPECT_EQ(runs.Count(), 1u);
  }
}

TEST(ManagerTest, IntervalTaskRunsOnAFixedRateSchedule) {
  // The work fits into the interval, so no tick is missed and the eight runs are due at 0, 50, ...
  // 350ms. The upper limit for the last is 350 + 180 = 530ms, which leaves room for a slow machine
  // yet stays below the 630ms of a fixed-delay schedule.
  constexpr auto kInterval = 50ms;
  constexpr auto kWork = 40ms;
  constexpr std::size_t kRuns = 8;
  Counter runs;
  auto manager = NewManager({New(
      [&] {
        runs.Record();
        std::this_thread::sleep_for(kWork);  // stands for the task's work
      },
      kInterval)});

  auto before_start = Clock::now();
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitForCount(kRuns, kTimeout));
  ASSERT_TRUE(manager->Stop());

  std::vector<Clock::time_point> times = runs.Times();
  for (std::size_t k = 0; k < kRuns; ++k) {
    // Holds however slow the machine is: the schedule starts after before_start was taken, and a
    // late run can only add to the difference.
    EXPECT_GE(times[k] - before_start, k * kInterval) << "run " << k << " came early";
  }
  // Fixed rate: the work does not push the schedule back. A fixed delay after
  // each run would start run 7 at 7 * 90ms = 630ms at the earliest.
  EXPECT_LT(times[kRuns - 1] - before_start, (kRuns - 1) * kInterval + 180ms);
}

TEST(ManagerTest, SlowRunIsFollowedByOneImmediateRunThenRegularTicks) {
  // With 200ms the slow run ends at about 500ms, past the ticks at 200 and 400. The second run
  // then starts at once and sets the next tick to (500 / 200 + 1) * 200 = 600ms; the fourth run is
  // due at 800ms.
  constexpr auto kInterval = 200ms;
  Counter runs;
  Clock::time_point first_run_end;
  auto manager = NewManager({New(
      [&] {
        // Has to be read before Record, which raises the count.
        bool first = runs.Count() == 0;
        runs.Record();
        if (first) {
          // A run of 2.5 intervals: the ticks at 1 and 2 intervals fall due
          // meanwhile.
          std::this_thread::sleep_until(runs.Times()[0] + 5 * kInterval / 2);
          first_run_end = Clock::now();
        }
      },
      kInterval)});

  auto before_start = Clock::now();
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitForCount(4, kTimeout));
  ASSERT_TRUE(manager->Stop());

  std::vector<Clock::time_point> t = runs.Times();
  // One pending tick: the second run follows the slow one at once instead of
  // waiting for the tick at 3 intervals.
  EXPECT_LT(t[1] - first_run_end, kInterval / 2);
  // The other missed tick was dropped: the third run waits for the tick at 3
  // intervals and the fourth for the one at 4.
  EXPECT_GE(t[2] - before_start, 3 * kInterval);
  EXPECT_GE(t[3] - before_start, 4 * kInterval);
}

TEST(ManagerTest, RefusingVoterSkipsRunsAndIsAskedAgainAtEveryTick) {
  Counter runs, first_asked, second_asked;
  auto manager = NewManager(
      {New([&] { runs.Record(); }, 5ms, {Fixed(false, &first_asked), Fixed(true, &second_asked)})});
  ASSERT_TRUE(manager->Start());
  // Three votes show that a refusal does not end the schedule: the voter is asked at the start and
  // again at later ticks.
  ASSERT_TRUE(first_asked.WaitForCount(3, kTimeout));
  ASSERT_TRUE(manager->Stop());
  EXPECT_EQ(runs.Count(), 0u);
  EXPECT_EQ(second_asked.Count(), 0u);
}

TEST(ManagerTest, TaskRunsOnceItsLifecycleVoterAgrees) {
  auto lc = lifecycle::New();
  Counter runs, asked;
  // Stands before the lifecycle voter, as a vote stops at the first refusal: placed second, it
  // would not be asked until the app is running and the wait below would time out.
  VoterPtr counted = std::make_shared<VoterFn>([&] {
    asked.Record();
    return true;
  });
  auto manager = NewManager({New([&] { runs.Record(); }, 5ms, {counted, WhenAppIsRunning(lc)})});
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(asked.WaitForCount(3, kTimeout));
  EXPECT_EQ(runs.Count(), 0u);

  lc->SetAppState(lifecycle::kAppStateRunning);
  EXPECT_TRUE(runs.WaitForCount(2, kTimeout));
  ASSERT_TRUE(manager->Stop());
}

TEST(ManagerTest, ThrowingHandlerIsContainedAndTheTaskCarriesOn) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string logged;
  };
  // One case for each kind of failure: a standard exception gives its what(), a thrown string its
  // text, and any other type a fixed message. The last text comes from the standard library, which
  // throws bad_function_call when an empty std::function is called.
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); },
       "task manager: panic occurred while running a task: boom"},
      {"string", [] { throw std::string("bad state"); },
       "task manager: panic occurred while running a task: bad state"},
      {"other", [] { throw 42; },
       "task manager: panic occurred while running a task: unknown exception"},
      {"empty handler", nullptr,
       "task manager: panic occurred while running a task: bad_function_call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    Counter runs, once;
    auto raise = c.raise;
    Tasks tasks = {
        New(
            [&runs, raise] {
              runs.Record();
              // Only the first run throws, so later runs prove that the schedule goes on and
              // exactly one error is expected.
              if (runs.Count() == 1 && raise) raise();
            },
            5ms),
        New([&once] { once.Record(); }, 0s),
    };
    // Must happen before the manager is made from the list. The wrapper lambda is never empty
    // itself, so the handler has to be replaced to reach the empty-function case.
    if (!raise) tasks[0].handler = nullptr;
    auto manager = NewManager(tasks);
    ASSERT_TRUE(manager->Start());
    if (raise) {
      EXPECT_TRUE(runs.WaitForCount(3, kTimeout)) << "the task keeps its schedule";
    } else {
      // An empty handler records no run, and every tick fails anew. The second log message is
      // therefore the sign that the task carries on.
      EXPECT_TRUE(logs.WaitForCount("panic occurred", 2, kTimeout));
    }
    ASSERT_TRUE(manager->Stop());
    EXPECT_EQ(once.Count(), 1u) << "other tasks are not affected";
    std::vector<std::string> errors = ErrorMessages(logs);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], c.logged);
    if (raise) {
      EXPECT_EQ(errors.size(), 1u);
    }
  }
}

TEST(ManagerTest, ThrowingVoterIsContainedLikeAHandler) {
  testutil::LogCapture logs;
  Counter asked, runs;
  VoterPtr flaky = std::make_shared<VoterFn>([&] {
    asked.Record();
    // The first vote throws, so that run never reaches the handler. The two runs awaited below
    // come from later ticks.
    if (asked.Count() == 1) throw std::runtime_error("voter broke");
    return true;
  });
  auto manager = NewManager({New([&] { runs.Record(); }, 5ms, {flaky})});
  ASSERT_TRUE(manager->Start());
  EXPECT_TRUE(runs.WaitForCount(2, kTimeout));
  ASSERT_TRUE(manager->Stop());
  EXPECT_THAT(ErrorMessages(logs),
              ElementsAre("task manager: panic occurred while running a task: voter broke"));
}

TEST(ManagerTest, StartAndStopInTheWrongStateFailAndChangeNothing) {
  Counter runs;
  auto manager = NewManager({New([&] { runs.Record(); }, 0s)});

  auto stopped = manager->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "task manager: cannot be stopped as it is already not running");

  ASSERT_TRUE(manager->Start());
  auto again = manager->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "task manager: cannot be started as it is already running");

  ASSERT_TRUE(manager->Stop());
  // Stop has joined the threads, so a run started by the second Start would show up here as a
  // count of 2.
  EXPECT_EQ(runs.Count(), 1u) << "the refused Start started nothing";
  auto twice = manager->Stop();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "task manager: cannot be stopped as it is already not running");
}

TEST(ManagerTest, StopWaitsForTheRunInProgressAndNoRunFollows) {
  // In the periodic case ticks fall due while the first run is held up. Once the stop signal is
  // given they must not lead to another run: the wait checks the signal before it looks at the
  // time.
  for (Duration interval : {Duration(0s), Duration(5ms)}) {
    SCOPED_TRACE(interval.count());
    Counter runs;
    Flag entered, release, finished;
    auto manager = NewManager({New(
        [&] {
          runs.Record();
          if (runs.Count() == 1) {
            entered.Set();
            // The limit lets the task end by itself if the test fails early; otherwise joining its
            // thread would block for good.
            release.WaitFor(kTimeout);
            finished.Set();
          }
        },
        interval)});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(entered.WaitFor(kTimeout));

    Flag stop_returned;
    bool finished_when_stop_returned = false;
    // Stop blocks until the run ends, and the run ends only after release is set, so Stop needs a
    // thread other than the one that sets it.
    std::thread stopper([&] {
      EXPECT_TRUE(manager->Stop());
      // Taken directly after Stop returns, to show that the run had ended by then. The plain bool
      // is read only after the join.
      finished_when_stop_returned = finished.IsSet();
      stop_returned.Set();
    });
    EXPECT_FALSE(stop_returned.WaitFor(100ms)) << "Stop returned during a run";
    release.Set();
    EXPECT_TRUE(stop_returned.WaitFor(kTimeout));
    stopper.join();
    EXPECT_TRUE(finished_when_stop_returned);

    // The task threads have ended: nothing runs any more.
    std::size_t count = runs.Count();
    EXPECT_FALSE(runs.WaitForCount(count + 1, 50ms));
  }
}

TEST(ManagerTest, RestartedManagerRunsEveryTaskAnew) {
  Counter once, periodic;
  auto manager = NewManager({New([&] { once.Record(); }, 0s), New([&] { periodic.Record(); }, 1h)});
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(periodic.WaitForCount(1, kTimeout));
  ASSERT_TRUE(manager->Stop());
  ASSERT_TRUE(manager->Start());
  // The next regular tick is an hour off, so a second run this soon can only come from the
  // restart.
  EXPECT_TRUE(periodic.WaitForCount(2, kTimeout));
  ASSERT_TRUE(manager->Stop());
  EXPECT_EQ(once.Count(), 2u);
  EXPECT_EQ(periodic.Count(), 2u);
}

TEST(ManagerTest, EveryTaskHasAThreadOfItsOwn) {
  // The first task can only finish when the second one has run: on a shared
  // thread it would wait in vain.
  Flag second_ran, first_done;
  std::thread::id first_id, second_id;
  auto manager = NewManager({
      New(
          [&] {
            first_id = std::this_thread::get_id();
            if (second_ran.WaitFor(kTimeout)) first_done.Set();
          },
          0s),
      New(
          [&] {
            second_id = std::this_thread::get_id();
            second_ran.Set();
          },
          1h),
  });
  ASSERT_TRUE(manager->Start());
  EXPECT_TRUE(first_done.WaitFor(kTimeout));
  ASSERT_TRUE(manager->Stop());
  // Neither thread is joined before Stop, so the ids cannot be equal through reuse.
  EXPECT_NE(first_id, second_id);
  EXPECT_NE(first_id, std::this_thread::get_id());
}

TEST(ManagerTest, NegativeIntervalRunsOnceAndIsReported) {
  testutil::LogCapture logs;
  Counter runs;
  auto manager = NewManager({New([&] { runs.Record(); }, -5ms)});
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitForCount(1, kTimeout));
  ASSERT_TRUE(manager->Stop());
  EXPECT_EQ(runs.Count(), 1u);
  EXPECT_THAT(
      ErrorMessages(logs),
      ElementsAre("task manager: a task has the negative interval -5ms, it runs only once"));
}

TEST(ManagerTest, StartAndStopFromItsOwnTaskFailInsteadOfDeadlocking) {
  Manager* self = nullptr;
  // Holds the task back until Start has returned, so that its own calls meet a manager that is
  // fully started.
  Flag ready;
  Status start_status, stop_status;
  auto manager = NewManager({New(
      [&] {
        ready.WaitFor(kTimeout);
        start_status = self->Start();
        stop_status = self->Stop();
      },
      0s)});
  self = manager.get();
  ASSERT_TRUE(manager->Start());
  ready.Set();
  // Stop may already hold the manager's lock and wait for this task when the task makes its calls.
  // They must fail before they try to take that lock, or neither side could go on.
  ASSERT_TRUE(manager->Stop());
  ASSERT_FALSE(start_status);
  EXPECT_EQ(start_status.error().Text(),
            "task manager: cannot be started as it is already running");
  ASSERT_FALSE(stop_status);
  EXPECT_EQ(stop_status.error().Text(),
            "task manager: cannot be stopped from one of its own tasks");
}

TEST(ManagerTest, DestroyingARunningManagerStopsItsTasks) {
  Counter runs;
  auto manager = NewManager({New([&] { runs.Record(); }, 5ms)});
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(runs.WaitForCount(2, kTimeout));
  // The destructor joins the task threads, so the count read next is final.
  manager.reset();
  std::size_t count = runs.Count();
  EXPECT_FALSE(runs.WaitForCount(count + 1, 50ms));
}

}  // namespace
}  // namespace kelvo::task
