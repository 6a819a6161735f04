/*
 * Checks Lifecycle and AppStates through their public interface. The announcement cases subscribe
 * queues, call setters, then drain the queues and compare the events with an exact list; no
 * waiting is needed, since a setter has offered its events by the time it returns. Where a call
 * might block, it runs in a second thread and a Flag reports its return within a time limit. The
 * last cases cover the JSON form of AppStates in both directions.
 */
#include "lifecycle/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "testutil/log_capture.h"

namespace kelvo::lifecycle {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Upper limit for a Flag wait, not a delay: the wait ends as soon as the flag is set, so the full
// time is spent only when the other thread is stuck.
constexpr auto kTimeout = 5s;

// Keeps the order of logging and filters by exact level, so entries at other levels cannot disturb
// a comparison with the full list of messages.
std::vector<std::string> MessagesAt(const testutil::LogCapture& logs, log::Level level) {
  std::vector<std::string> out;
  for (const auto& entry : logs.Entries()) {
    if (entry.level == level) out.push_back(entry.message);
  }
  return out;
}

// A one-shot flag that a test can wait for with a time limit.
class Flag {
 public:
  // Changes the flag under the mutex, so the change cannot fall between a waiter's check of the
  // predicate and its going to sleep, where the notification would be lost.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a Set that came first returns at once, and a
    // spurious wakeup goes back to waiting. At the time limit the result is the flag's current
    // value.
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Takes events until TryPop finds none, so it never blocks. The events are consumed: a second call
// shows just what was announced since the first, which several tests rely on.
std::vector<SystemEvent> Drain(EventQueue& queue) {
  std::vector<SystemEvent> events;
  while (auto event = queue.TryPop()) events.push_back(*event);
  return events;
}

TEST(LifecycleTest, StartsInInitialStates) {
  auto lc = New();
  EXPECT_EQ(lc->AppState(), "STARTING");
  EXPECT_EQ(lc->ConnectionState(), "NA");
  EXPECT_EQ(lc->ConfigState(), "NOT_CONFIGURED");
  EXPECT_EQ(lc->AuthState(), "NA");
  EXPECT_EQ(lc->GetAllStates(), (AppStates{.app = "STARTING",
                                           .connection = "NA",
                                           .config = "NOT_CONFIGURED",
                                           .auth = "NA",
                                           .last_error_text = "",
                                           .last_error_code = ""}));
}

struct SetterCase {
  std::string type;
  std::function<void(Lifecycle&, std::string_view)> set;
  std::function<std::string(const Lifecycle&)> get;
};

// Lambdas rather than member pointers, because SetAppState has a defaulted second parameter, and
// default arguments do not apply to a call through a pointer.
std::vector<SetterCase> SetterCases() {
  return {
      {"APP_STATE", [](Lifecycle& lc, std::string_view v) { lc.SetAppState(v); },
       [](const Lifecycle& lc) { return lc.AppState(); }},
      {"CONN_STATE", [](Lifecycle& lc, std::string_view v) { lc.SetConnectionState(v); },
       [](const Lifecycle& lc) { return lc.ConnectionState(); }},
      {"CONFIG_STATE", [](Lifecycle& lc, std::string_view v) { lc.SetConfigState(v); },
       [](const Lifecycle& lc) { return lc.ConfigState(); }},
      {"AUTH_STATE", [](Lifecycle& lc, std::string_view v) { lc.SetAuthState(v); },
       [](const Lifecycle& lc) { return lc.AuthState(); }},
  };
}

TEST(LifecycleTest, EachSetterChangesOnlyItsStateAndAnnouncesIt) {
  for (const auto& c : SetterCases()) {
    SCOPED_TRACE(c.type);
    // A fresh object for each kind, so a change made for one case cannot hide or fake a change in
    // the next.
    Lifecycle lc;
    AppStates before = lc.GetAllStates();
    auto queue = lc.Subscribe("listener", 10);

    c.set(lc, "SOME_VALUE");
    EXPECT_EQ(c.get(lc), "SOME_VALUE");
    EXPECT_EQ(lc.GetState(c.type), "SOME_VALUE");
    EXPECT_THAT(Drain(*queue), ElementsAre(SystemEvent{c.type, "SOME_VALUE", {}}));

    // The other three states are untouched.
    AppStates after = lc.GetAllStates();
    // Each comparison counts as 0 or 1, so the sum is the number of states that changed. For
    // "CONN_STATE" it is 0 + 1 + 0 + 0 = 1; a setter that also touched another state would give 2.
    EXPECT_EQ((after.app != before.app) + (after.connection != before.connection) +
                  (after.config != before.config) + (after.auth != before.auth),
              1);

    // Repeating the current value announces nothing.
    c.set(lc, "SOME_VALUE");
    EXPECT_TRUE(Drain(*queue).empty());
  }
}

TEST(LifecycleTest, GetStateOfUnknownKindIsEmpty) {
  Lifecycle lc;
  // Kinds are matched exactly: lower case, a partial name or a trailing space is already an
  // unknown kind.
  for (std::string kind : {"", "app_state", "STATE", "APP_STATE "}) {
    EXPECT_EQ(lc.GetState(kind), "") << "kind '" << kind << "'";
  }
}

TEST(LifecycleTest, AppStateChangeCarriesParameters) {
  Lifecycle lc;
  auto queue = lc.Subscribe("listener", 10);
  lc.SetAppState(kAppStateStartupError, {{"reason", "no token"}});
  // Set without parameters on purpose: the second event must have an empty map, which shows that
  // the parameters of the first change are not carried over.
  lc.SetAppState(kAppStateRunning);
  EXPECT_THAT(Drain(*queue),
              ElementsAre(SystemEvent{"APP_STATE", "STARTUP_ERROR", {{"reason", "no token"}}},
                          SystemEvent{"APP_STATE", "RUNNING", {}}));
}

TEST(LifecycleTest, EveryListenerGetsEveryChangeInOrder) {
  Lifecycle lc;
  std::vector<std::shared_ptr<EventQueue>> queues;
  for (std::string id : {"a", "b", "c"}) queues.push_back(lc.Subscribe(id, 10));

  lc.SetAppState(kAppStateRunning);
  lc.SetConnectionState(kConnectionStateConnected);
  lc.SetAuthState(kAuthStateAuthenticated);
  lc.SetConfigState(kConfigStateConfigured);
  lc.SetAppState(kAppStateTerminating);

  // Each listener has its own queue, so draining one takes nothing from the others and all three
  // must hold the full sequence.
  for (auto& queue : queues) {
    EXPECT_THAT(Drain(*queue), ElementsAre(SystemEvent{"APP_STATE", "RUNNING", {}},
                                           SystemEvent{"CONN_STATE", "CONNECTED", {}},
                                           SystemEvent{"AUTH_STATE", "AUTHENTICATED", {}},
                                           SystemEvent{"CONFIG_STATE", "CONFIGURED", {}},
                                           SystemEvent{"APP_STATE", "TERMINATING", {}}));
  }
}

TEST(LifecycleTest, FullListenerQueueLosesTheEventWithoutBlockingTheSetter) {
  testutil::LogCapture logs;
  Lifecycle lc;
  // Room for a single event, so the first change fills this queue and the second has nowhere to
  // go, while the other listener has space for both.
  auto slow = lc.Subscribe("slow", 1);
  auto fast = lc.Subscribe("fast", 10);
  lc.SetConnectionState(kConnectionStateConnected);  // fills the slow queue

  Flag set_returned;
  std::thread setter([&] {
    lc.SetAppState(kAppStateRunning);
    set_returned.Set();
  });
  bool returned = set_returned.WaitFor(kTimeout);
  // Popping one event frees a slot, which is what a setter blocked on the full queue would be
  // waiting for. Without this the join below would hang.
  if (!returned) slow->TryPop();  // let a blocking setter go so that the thread can be joined
  setter.join();
  // Asserted only after the join: a fatal assertion leaves the test function, and destroying a
  // std::thread that is still joinable terminates the program.
  ASSERT_TRUE(returned) << "the setter waited for a full listener queue";

  // A lost event does not undo the change; the new value is stored and the other listener still
  // hears of it.
  EXPECT_EQ(lc.AppState(), "RUNNING");
  EXPECT_THAT(Drain(*fast), ElementsAre(SystemEvent{"CONN_STATE", "CONNECTED", {}},
                                        SystemEvent{"APP_STATE", "RUNNING", {}}));
  EXPECT_THAT(MessagesAt(logs, log::Level::kWarn),
              ElementsAre("lifecycle: state event listener for ID slow is busy, state change "
                          "event APP_STATE for RUNNING was dropped"));

  // The slow listener kept its older event and lost the dropped one for good;
  // once it has room again it gets the next change.
  EXPECT_THAT(Drain(*slow), ElementsAre(SystemEvent{"CONN_STATE", "CONNECTED", {}}));
  lc.SetAuthState(kAuthStateAuthenticated);
  EXPECT_THAT(Drain(*slow), ElementsAre(SystemEvent{"AUTH_STATE", "AUTHENTICATED", {}}));
}

TEST(LifecycleTest, SubscribeTwiceWithOneIdGivesTheSameQueue) {
  Lifecycle lc;
  auto first = lc.Subscribe("x", 2);
  auto second = lc.Subscribe("x", 50);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->Capacity(), 2u);

  lc.SetAppState(kAppStateRunning);
  // A second registration under the same ID would have delivered the change twice and made this 2.
  EXPECT_EQ(first->Size(), 1u) << "one listener, one event";
}

TEST(LifecycleTest, UnsubscribedListenerGetsNoMoreEvents) {
  Lifecycle lc;
  auto gone = lc.Subscribe("gone", 10);
  auto staying = lc.Subscribe("staying", 10);

  lc.Unsubscribe("gone");
  // Removing an ID that was never registered must have no effect, on the listeners that exist
  // either.
  lc.Unsubscribe("never-registered");
  EXPECT_FALSE(lc.HasListener("gone"));
  EXPECT_TRUE(lc.HasListener("staying"));

  lc.SetAppState(kAppStateRunning);
  EXPECT_TRUE(Drain(*gone).empty());
  EXPECT_FALSE(gone->Closed());
  EXPECT_THAT(Drain(*staying), ElementsAre(SystemEvent{"APP_STATE", "RUNNING", {}}));

  // Registering the ID again makes a new queue.
  auto again = lc.Subscribe("gone", 10);
  // The test still holds the old queue, so its address cannot be reused and unequal pointers
  // really mean a new queue.
  EXPECT_NE(again, gone);
  lc.SetAppState(kAppStateTerminating);
  EXPECT_EQ(again->Size(), 1u);
  EXPECT_EQ(gone->Size(), 0u);
}

TEST(LifecycleTest, WaitForReturnsAtOnceWhenTheStateHasTheValue) {
  Lifecycle lc;
  // No other thread changes the state here, so the call can return only because it looks at the
  // current value as well as at events.
  lc.WaitFor("w", kAppStateType, kAppStateStarting);
  EXPECT_FALSE(lc.HasListener("w"));
  // An unknown kind reads as empty, so waiting for the empty value returns.
  lc.WaitFor("w", "NO_SUCH_STATE", "");
  EXPECT_FALSE(lc.HasListener("w"));
}

TEST(LifecycleTest, WaitForTakesChangesAnnouncedBeforeItReadsTheState) {
  Lifecycle lc;
  // The waiter's ID is registered first, so the changes below are queued for
  // it although it is not waiting yet; the state has moved on by then.
  lc.Subscribe("w", 5);
  lc.SetConnectionState(kConnectionStateConnected);
  lc.SetAppState(kAppStateRunning);
  lc.SetAppState(kAppStateTerminating);

  Flag done;
  std::thread waiter([&] {
    // The state is already "TERMINATING", so only the queued event can satisfy this wait. WaitFor
    // gets the existing queue for "w", passes over the connection event, which is of another kind,
    // and returns on the queued "RUNNING".
    lc.WaitFor("w", kAppStateType, kAppStateRunning);
    done.Set();
  });
  bool returned = done.WaitFor(kTimeout);
  // The current value is "TERMINATING", so this is a real change and is announced; setting the
  // value already held would wake nobody.
  if (!returned) lc.SetAppState(kAppStateRunning);  // release it to join
  waiter.join();
  ASSERT_TRUE(returned);
  EXPECT_FALSE(lc.HasListener("w"));
}

TEST(LifecycleTest, WaitForReturnsWhenAnotherThreadSetsTheState) {
  Lifecycle lc;
  Flag done;
  std::thread waiter([&] {
    lc.WaitFor("w", kConnectionStateType, kConnectionStateConnected);
    done.Set();
  });
  // The waiter may subscribe before, between or after these three calls. Early, it must skip an
  // event of another kind and one with the wrong value; late, it finds "CONNECTED" as the current
  // state. The result is the same each way.
  lc.SetAppState(kAppStateRunning);
  lc.SetConnectionState(kConnectionStateDisconnected);
  lc.SetConnectionState(kConnectionStateConnected);
  bool returned = done.WaitFor(kTimeout);
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(lc.HasListener("w"));
}

TEST(LifecycleTest, ConcurrentChangesAreAnnouncedInTheOrderTheyHappen) {
  Lifecycle lc;
  // The writers make at most 4 * 300 * 2 = 2400 changes, so no event can be dropped for lack of
  // room, which would break the checks on order below.
  auto queue = lc.Subscribe("all", 100000);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Adding the thread number puts the writers out of step: in round 0, thread 0 sets "B" and
        // thread 1 sets "A". The connection values of thread 0 run "D", "C", "C", "D", so setting
        // an unchanged value is exercised too.
        lc.SetAppState((i + t) % 2 ? "A" : "B");
        lc.SetConnectionState((i + t) % 3 ? "C" : "D");
      }
    });
  }
  std::thread reader([&] {
    while (!writers_done.load()) {
      AppStates states = lc.GetAllStates();
      // A failed assertion here returns from the lambda only, so the reader ends early and can
      // still be joined.
      ASSERT_TRUE(states.app == "A" || states.app == "B" || states.app == "STARTING");
    }
  });
  for (auto& thread : threads) thread.join();
  // Set after the writers have been joined, so the reader takes snapshots for as long as changes
  // are being made, and before its own join, since its loop ends on this flag alone.
  writers_done = true;
  reader.join();

  // Announced under the state lock: two events of one kind in a row never
  // repeat a value, and the last one is the final state.
  std::map<std::string, std::string> last;
  // An entry of the map starts empty, and no writer sets an empty value, so the first event of
  // each kind passes the comparison.
  for (const auto& event : Drain(*queue)) {
    EXPECT_NE(last[event.type], event.state) << event.type;
    last[event.type] = event.state;
  }
  EXPECT_EQ(last["APP_STATE"], lc.AppState());
  EXPECT_EQ(last["CONN_STATE"], lc.ConnectionState());
}

TEST(AppStatesTest, WritesEveryMemberInOrder) {
  Lifecycle lc;
  EXPECT_EQ(lc.GetAllStates().SerializeToJson().value(),
            R"({"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA",)"
            R"("last_error_text":"","last_error_code":""})");

  AppStates odd{.app = "A<B", .last_error_code = "x&y"};
  EXPECT_EQ(odd.SerializeToJson().value(),
            R"({"app":"A\u003cB","connection":"","config":"","auth":"",)"
            R"("last_error_text":"","last_error_code":"x\u0026y"})");
}

TEST(AppStatesTest, ReadsKnownMembersAndIgnoresTheRest) {
  auto read = [](std::string_view text) { return nlohmann::json::parse(text).get<AppStates>(); };
  EXPECT_EQ(read(R"({"app":"RUNNING","connection":"CONNECTED","config":"CONFIGURED",)"
                 R"("auth":"AUTHENTICATED","last_error_text":"t","last_error_code":"c"})"),
            (AppStates{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED", "t", "c"}));
  // An unknown key may hold nested data without harm, and a null member reads the same as a
  // missing one.
  EXPECT_EQ(read(R"({"app":"RUNNING","extra":{"nested":[1,2]},"auth":null})"),
            (AppStates{.app = "RUNNING"}));
  EXPECT_EQ(read("{}"), AppStates{});
  // A JSON null in place of the whole record gives the empty record, while an array in that place,
  // tested below, is a type error.
  EXPECT_EQ(read("null"), AppStates{});

  EXPECT_THROW(read(R"({"app":5})"), nlohmann::json::type_error);
  EXPECT_THROW(read(R"(["RUNNING"])"), nlohmann::json::type_error);
}

}  // namespace
}  // namespace kelvo::lifecycle
