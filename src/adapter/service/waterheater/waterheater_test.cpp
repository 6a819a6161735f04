/*
 * Tests the water heater service at three levels: alone with a recording publisher and a fake
 * clock, through the reporting task over an adapter with two heaters, and through the command
 * routes over a broker. FakeController takes the device's place; it answers from values that the
 * tests set and records its calls, so a test can compare what reached the device with what was
 * published. HeaterDescription gives the common setup, and its step of 1 and its ranges explain
 * most expected numbers. Take() empties the recording publisher, so each check sees what was
 * published since the one before.
 */
#include "adapter/service/waterheater/waterheater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/service.h"
#include "adapter/state.h"
#include "adapter/test_doubles.h"
#include "adapter/thing.h"
#include "bus/transport.h"
#include "router/router.h"
#include "testutil/bus_test.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace kelvo::adapter::service::waterheater {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using fakes::RecordingPublisher;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Upper limit for waiting on another thread or on the bus, so that a lost event fails a test
// instead of hanging it.
constexpr auto kWait = 10s;

// A heater whose answers the test sets. Records every call; an operation
// fails while a failure is set for it. Setting a mode or setpoint changes
// what the reports return, as a device would.
class FakeController : public Controller {
 public:
  // One recorded call. `value` and `unit` keep their defaults for operations that carry none, so
  // an expected mode change can be written with just the operation and the name.
  struct Call {
    std::string op;
    std::string name;
    double value = 0;
    std::string unit;
    bool operator==(const Call&) const = default;
  };

  // Acts like a change at the device itself: the next state report returns it, and no call is
  // recorded.
  void SetState(std::string state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // Takes the value as it is, with no step or range applied. Tests use this to let the device
  // report 45.5 or NaN.
  void SetSetpointValue(const std::string& name, double value) {
    std::lock_guard lock(mu_);
    setpoints_[name] = value;
  }
  // `op` must be the method's name, since Outcome() looks it up by that text. The failure lasts
  // for the rest of the test, as nothing removes it.
  void FailOperation(const std::string& op, std::string error) {
    std::lock_guard lock(mu_);
    failures_[op] = std::move(error);
  }
  // SetWaterHeaterMode waits up to `timeout` for another call to come in
  // before it returns.
  void HoldModeChanges(std::chrono::milliseconds timeout) {
    // Stays in force for later mode changes as well; nothing resets it.
    std::lock_guard lock(mu_);
    hold_ = timeout;
  }
  // Blocks until a SetWaterHeaterMode call is being held.
  bool WaitHeld() {
    // Returns false when no change is held within kWait. A hold that began before this call is
    // noticed too, because the predicate is checked before the first wait.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [this] { return holding_; });
  }
  // Returns a copy taken under the lock, so a test can look at it while other threads still call
  // the controller.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The most calls that were in progress at one time.
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

  Status SetWaterHeaterMode(std::string_view mode) override {
    // A unique_lock, because wait_for below has to release mu_; otherwise no second call could get
    // in during the hold.
    std::unique_lock lock(mu_);
    // Counted in before the hold and counted out after it, so a call that comes in meanwhile
    // raises the peak to 2.
    Enter({"SetWaterHeaterMode", std::string(mode)});
    if (hold_) {
      holding_ = true;
      cv_.notify_all();
      // Read after Enter() has added this call, so the count grows past it only when a further
      // call comes in.
      const std::size_t calls = calls_.size();
      // Ends at the next call or at the timeout. With a service that lets one operation through at
      // a time, it is the timeout that ends it.
      cv_.wait_for(lock, *hold_, [&] { return calls_.size() > calls; });
      holding_ = false;
    }
    Status result = Outcome("SetWaterHeaterMode");
    // A failed change leaves the old mode in place, so later reports still return it.
    if (result) mode_ = mode;
    --in_flight_;
    return result;
  }
  Status SetWaterHeaterSetpoint(std::string_view setpoint, double value,
                                std::string_view unit) override {
    std::lock_guard lock(mu_);
    Enter({"SetWaterHeaterSetpoint", std::string(setpoint), value, std::string(unit)});
    Status result = Outcome("SetWaterHeaterSetpoint");
    // Stored under the name as received. The next report for that name returns the new value,
    // which is how the route tests see a rounded setpoint come back.
    if (result) setpoints_[std::string(setpoint)] = value;
    --in_flight_;
    return result;
  }
  Result<std::string> WaterHeaterModeReport() override {
    std::lock_guard lock(mu_);
    Enter({"WaterHeaterModeReport"});
    // Reports do not wait for anything, so they can be counted out at once; Enter() has already
    // taken them into the peak.
    --in_flight_;
    if (Status st = Outcome("WaterHeaterModeReport"); !st) return Fail(st.error());
    return mode_;
  }
  Result<SetpointValue> WaterHeaterSetpointReport(std::string_view setpoint) override {
    std::lock_guard lock(mu_);
    Enter({"WaterHeaterSetpointReport", std::string(setpoint)});
    --in_flight_;
    if (Status st = Outcome("WaterHeaterSetpointReport"); !st) return Fail(st.error());
    // The lookup is exact. A service that passed on "BOOST" instead of "boost" would get an error
    // here.
    auto it = setpoints_.find(std::string(setpoint));
    if (it == setpoints_.end())
      return Fail(fmt::format("controller: unsupported mode: {}", setpoint));
    // The unit is fixed: the one given to SetWaterHeaterSetpoint is recorded in the call but does
    // not come back in a report.
    return SetpointValue{it->second, "C"};
  }
  Result<std::string> WaterHeaterStateReport() override {
    std::lock_guard lock(mu_);
    Enter({"WaterHeaterStateReport"});
    --in_flight_;
    if (Status st = Outcome("WaterHeaterStateReport"); !st) return Fail(st.error());
    return state_;
  }

 private:
  // The caller must hold mu_ and count the call out again by lowering in_flight_.
  void Enter(Call call) {
    calls_.push_back(std::move(call));
    // Raises the count before comparing, so the peak includes the call that is just coming in.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    // Held mode changes and WaitHeld() share this condition variable, so all waiters are woken and
    // each checks its own predicate.
    cv_.notify_all();
  }
  Status Outcome(const std::string& op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) return Ok();
    return Fail(it->second);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string mode_ = "eco";
  std::string state_ = "idle";
  // The modes "off" and "eco" have no entry, in line with HeaterDescription, where they are modes
  // without a setpoint. The three values lie within the ranges given there.
  std::map<std::string, double> setpoints_{{"normal", 61}, {"vacation", 40}, {"boost", 70}};
  std::map<std::string, std::string> failures_;
  std::optional<std::chrono::milliseconds> hold_;
  // True just while SetWaterHeaterMode waits; guarded by mu_ like the other members.
  bool holding_ = false;
  std::vector<Call> calls_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// The heater of these tests: every setpoint but "normal" has its own range.
records::Service HeaterDescription(std::string_view thing_address = "1") {
  // "normal", "vacation" and "boost" are modes and setpoints at once, while "off" and "eco" are
  // modes only. "normal" falls back to the common range of 20 to 85, and the step of 1 rounds
  // requests to whole numbers.
  return Description("kelvo", "1", thing_address, std::vector<std::string>{"ch_0"},
                     {"off", "eco", "normal", "vacation", "boost"}, {"normal", "vacation", "boost"},
                     {"heat", "idle"}, Range{20, 85},
                     std::map<std::string, Range>{{"vacation", {20, 60}}, {"boost", {60, 85}}},
                     1.0);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Each call makes a new service with an empty cache, while the publisher, controller and clock
  // are shared. Calls made through two services of one test therefore end up in the same list.
  std::shared_ptr<Service> Make(records::Service spec = HeaterDescription(),
                                std::optional<cache::ReportingStrategy> strategy = std::nullopt) {
    return NewService(publisher_, {std::move(spec), controller_, std::move(strategy)}, clock_);
  }

  // The types of what was published since the last call.
  std::vector<std::string> PublishedTypes() {
    std::vector<std::string> types;
    for (const auto& p : publisher_->Take()) types.push_back(p.message.type);
    return types;
  }

  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST(DescriptionTest, DescribesTheHeaterWithItsPropertiesAndInterfaces) {
  // Goes through the written JSON, so the checks below cover the property names as a reader of the
  // description sees them.
  Result<std::string> written = HeaterDescription("7").SerializeToJson();
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  json j = json::parse(*written);
  EXPECT_EQ(j["name"], "water_heater");
  EXPECT_EQ(j["address"], "/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:7");
  EXPECT_EQ(j["groups"], json({"ch_0"}));
  EXPECT_EQ(j["enabled"], true);
  // JSON objects compare without regard to the order of their members and arrays with it, so the
  // lists must keep the order in which they were given. The step 1.0 equals the 1 written here.
  EXPECT_EQ(j["props"], json::parse(R"({
      "sup_modes": ["off", "eco", "normal", "vacation", "boost"],
      "sup_range": {"max": 85, "min": 20},
      "sup_ranges": {"boost": {"max": 85, "min": 60}, "vacation": {"max": 60, "min": 20}},
      "sup_setpoints": ["normal", "vacation", "boost"],
      "sup_states": ["heat", "idle"],
      "sup_step": 1})"));
  // Each interface becomes one line of direction, type and value type, so a single ElementsAre
  // checks both the content and the order.
  std::vector<std::string> interfaces;
  for (const auto& i : j["interfaces"]) {
    EXPECT_EQ(i["ver"], "1");
    interfaces.push_back(fmt::format("{} {} {}", i["intf_t"].get<std::string>(),
                                     i["msg_t"].get<std::string>(), i["val_t"].get<std::string>()));
  }
  EXPECT_THAT(interfaces,
              ElementsAre("in cmd.mode.get_report null", "in cmd.mode.set string",
                          "out evt.mode.report string", "in cmd.setpoint.get_report string",
                          "in cmd.setpoint.set str_map", "out evt.setpoint.report str_map",
                          "in cmd.state.get_report null", "out evt.state.report string",
                          "out evt.error.report string"));

  // Ranges that are not given leave no property behind, whereas an empty list of setpoints is
  // still written, as an empty array.
  records::Service bare = Description("kelvo", "1", "2", std::nullopt, {"eco"}, {}, {},
                                      std::nullopt, std::nullopt, 0.5);
  EXPECT_FALSE(bare.props->contains("sup_range"));
  EXPECT_FALSE(bare.props->contains("sup_ranges"));
  EXPECT_EQ(json::parse(bare.SerializeToJson().value())["props"]["sup_setpoints"], json::array());
}

TEST_F(ServiceTest, NewServiceNamesItselfAndAddsTheMissingInterfacesAfterTheOthers) {
  records::Service spec;
  // The constructor replaces this name.
  spec.name = "boiler";
  spec.address = "/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";
  spec.interfaces = {{"out", "evt.custom.report", "string", "1"},
                     {"in", "cmd.mode.set", "string", "1"}};
  auto service = Make(spec);
  EXPECT_EQ(service->Name(), "water_heater");
  EXPECT_EQ(service->Description().name, "water_heater");
  const std::vector<records::Interface> interfaces = *service->Description().interfaces;
  // Two interfaces were given and eight of the service's nine were missing. "cmd.mode.set" was
  // there already and is not added a second time.
  ASSERT_EQ(interfaces.size(), 10u);
  EXPECT_EQ(interfaces[0].msg_type, "evt.custom.report");
  EXPECT_EQ(interfaces[1].msg_type, "cmd.mode.set");
  // The first one that was missing, so the added interfaces start right behind the given two.
  EXPECT_EQ(interfaces[2].msg_type, "cmd.mode.get_report");
  EXPECT_EQ(interfaces[9].msg_type, "evt.error.report");
  // A description without the property gives an empty list and not an error.
  EXPECT_THAT(service->SupportedModes(), IsEmpty());
}

TEST_F(ServiceTest, SupportedListsComeFromTheDescriptionAndSetpointsMatchInAnyCase) {
  auto service = Make();
  EXPECT_THAT(service->SupportedModes(), ElementsAre("off", "eco", "normal", "vacation", "boost"));
  EXPECT_THAT(service->SupportedSetpoints(), ElementsAre("normal", "vacation", "boost"));
  EXPECT_THAT(service->SupportedStates(), ElementsAre("heat", "idle"));
  EXPECT_TRUE(service->SupportsSetpoint("BOOST"));
  EXPECT_TRUE(service->SupportsSetpoint("Vacation"));
  // "eco" is a mode of this heater but has no setpoint of its own.
  EXPECT_FALSE(service->SupportsSetpoint("eco"));
  EXPECT_FALSE(service->SupportsSetpoint(""));
}

// Each case sets either `sent` or `error`. The test checks both sides: a refusal must also leave
// the controller without a call.
struct ModeCase {
  const char* requested;
  const char* sent;   // to the controller, or nullptr
  const char* error;  // or nullptr
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in ::testing::Test a
// second time beside the one from ServiceTest.
class SetModeTest : public ServiceTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SetModeTest, PassesTheCanonicalNameOrRefuses) {
  const ModeCase& c = GetParam();
  // The service is gone after this statement, but the fixture keeps the controller and with it the
  // recorded calls.
  Status set = Make()->SetMode(c.requested);
  if (c.error) {
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Text(), c.error);
  } else {
    EXPECT_TRUE(set.has_value()) << set.error().Text();
  }
  if (c.sent) {
    EXPECT_THAT(controller_->Calls(),
                ElementsAre(FakeController::Call{"SetWaterHeaterMode", c.sent}));
  } else {
    EXPECT_THAT(controller_->Calls(), IsEmpty());
  }
  // Setting a mode through the service publishes nothing; sending the reports is left to the
  // route.
  EXPECT_THAT(publisher_->Take(), IsEmpty());
}

// The comparison ignores letter case but not blanks, so "eco " is refused although "eco" is
// supported.
INSTANTIATE_TEST_SUITE_P(
    Modes, SetModeTest,
    ::testing::Values(ModeCase{"ECO", "eco", nullptr}, ModeCase{"Normal", "normal", nullptr},
                      ModeCase{"off", "off", nullptr},
                      ModeCase{"turbo", nullptr, "water_heater: mode is unsupported: turbo"},
                      ModeCase{"", nullptr, "water_heater: mode is unsupported: "},
                      ModeCase{"eco ", nullptr, "water_heater: mode is unsupported: eco "}));

// The request says "BOOST" and the error says "boost", as the message is built from the matched
// name. The controller's own text follows as the cause.
TEST_F(ServiceTest, FailedModeChangeNamesTheCanonicalMode) {
  controller_->FailOperation("SetWaterHeaterMode", "controller: failed to set mode: timeout");
  Status set = Make()->SetMode("BOOST");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(),
            "water_heater: failed to set mode boost: controller: failed to set mode: timeout");
}

// `sent_value` counts only when `sent_name` is set; a refused request must not reach the
// controller with any value.
struct SetpointCase {
  const char* name;
  double value;
  const char* sent_name;  // to the controller, or nullptr
  double sent_value;
  const char* error;  // or nullptr
};

class SetSetpointTest : public ServiceTest, public ::testing::WithParamInterface<SetpointCase> {};

TEST_P(SetSetpointTest, RoundsToTheStepAndHoldsToTheRange) {
  const SetpointCase& c = GetParam();
  Status set = Make()->SetSetpoint(c.name, c.value, "c");
  if (c.error) {
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Text(), c.error);
  } else {
    EXPECT_TRUE(set.has_value()) << set.error().Text();
  }
  if (c.sent_name) {
    // The unit goes on as it was given.
    EXPECT_THAT(controller_->Calls(),
                ElementsAre(FakeController::Call{"SetWaterHeaterSetpoint", c.sent_name,
                                                 c.sent_value, "c"}));
  } else {
    // A refusal of the name or of the value happens before the controller is called.
    EXPECT_THAT(controller_->Calls(), IsEmpty());
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The step is 1 and the rounded value is checked: 59.6 becomes 60 and just meets the maximum of
// "vacation", while 60.6 becomes 61 and exceeds it. In the same way 59.5 is accepted for "boost",
// whose minimum is 60. The long number in the -1e30 case is the exact value of the nearest double,
// which the one-decimal format writes out in full.
INSTANTIATE_TEST_SUITE_P(
    Setpoints, SetSetpointTest,
    ::testing::Values(
        SetpointCase{"vacation", 59.6, "vacation", 60, nullptr},
        SetpointCase{"vacation", 60.6, nullptr, 0,
                     "water_heater: setpoint value is incorrect: water_heater: value 61.0 is out "
                     "of range 20.0 - 60.0 for mode vacation"},
        // The range of the canonical name applies, and the error names it.
        SetpointCase{"Vacation", 60.6, nullptr, 0,
                     "water_heater: setpoint value is incorrect: water_heater: value 61.0 is out "
                     "of range 20.0 - 60.0 for mode vacation"},
        SetpointCase{"VACATION", 20, "vacation", 20, nullptr},
        SetpointCase{"vacation", 19.4, nullptr, 0,
                     "water_heater: setpoint value is incorrect: water_heater: value 19.0 is out "
                     "of range 20.0 - 60.0 for mode vacation"},
        // Halves round away from zero.
        SetpointCase{"boost", 85.5, nullptr, 0,
                     "water_heater: setpoint value is incorrect: water_heater: value 86.0 is out "
                     "of range 60.0 - 85.0 for mode boost"},
        SetpointCase{"boost", 84.5, "boost", 85, nullptr},
        SetpointCase{"boost", 84.49, "boost", 84, nullptr},
        SetpointCase{"boost", 59.5, "boost", 60, nullptr},
        // "normal" has no range of its own: the common one applies.
        SetpointCase{"normal", 85.4, "normal", 85, nullptr},
        SetpointCase{"normal", 85.5, nullptr, 0,
                     "water_heater: setpoint value is incorrect: water_heater: value 86.0 is out "
                     "of range 20.0 - 85.0 for mode normal"},
        SetpointCase{"Normal", 72.2, "normal", 72, nullptr},
        SetpointCase{"eco", 50, nullptr, 0, "water_heater: setpoint mode is unsupported: eco"},
        SetpointCase{"", 50, nullptr, 0, "water_heater: setpoint mode is unsupported: "},
        SetpointCase{"normal", -1e30, nullptr, 0,
                     "water_heater: setpoint value is incorrect: water_heater: value "
                     "-1000000000000000019884624838656.0 is out of range 20.0 - 85.0 for mode "
                     "normal"},
        SetpointCase{"normal", kInf, nullptr, 0,
                     "water_heater: setpoint value is incorrect: water_heater: value inf is not a "
                     "finite number"},
        SetpointCase{"normal", kNaN, nullptr, 0,
                     "water_heater: setpoint value is incorrect: water_heater: value nan is not a "
                     "finite number"}));

TEST_F(ServiceTest, WithoutRangesAnyFiniteValuePassesAndTheStepIsOptional) {
  // With a step of 0.5, 120.3 is 240.6 steps and becomes 241, which is 120.5; -7.74 is -15.48
  // steps and becomes -15, which is -7.5.
  auto coarse = Make(Description("kelvo", "1", "1", std::nullopt, {"normal"}, {"normal"}, {},
                                 std::nullopt, std::nullopt, 0.5));
  ASSERT_TRUE(coarse->SetSetpoint("normal", 120.3, "C").has_value());
  ASSERT_TRUE(coarse->SetSetpoint("normal", -7.74, "C").has_value());
  // A step of 0 switches the rounding off, so 55.37 arrives unchanged.
  auto stepless = Make(Description("kelvo", "1", "1", std::nullopt, {"normal"}, {"normal"}, {},
                                   std::nullopt, std::nullopt, 0));
  ASSERT_TRUE(stepless->SetSetpoint("normal", 55.37, "C").has_value());
  // Dividing by the step must not turn a large value into an infinite one
  // that no range would stop.
  Status overflow = coarse->SetSetpoint("normal", 1.7e308, "C");
  // 1.7e308 / 0.5 lies beyond the largest double, about 1.8e308. Multiplying by the step again
  // does not bring the infinity back to a number.
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().Text(),
            "water_heater: setpoint value is incorrect: water_heater: value inf is not a finite "
            "number");
  // No step is applied here, so this infinity comes straight from the request.
  Status infinite = stepless->SetSetpoint("normal", -kInf, "C");
  ASSERT_FALSE(infinite.has_value());
  EXPECT_EQ(infinite.error().Text(),
            "water_heater: setpoint value is incorrect: water_heater: value -inf is not a finite "
            "number");
  // Both services share one controller, so the list holds the accepted values of both in the order
  // of the requests. The two refused ones are not in it.
  EXPECT_THAT(controller_->Calls(),
              ElementsAre(FakeController::Call{"SetWaterHeaterSetpoint", "normal", 120.5, "C"},
                          FakeController::Call{"SetWaterHeaterSetpoint", "normal", -7.5, "C"},
                          FakeController::Call{"SetWaterHeaterSetpoint", "normal", 55.37, "C"}));
}

TEST_F(ServiceTest, FailedSetpointChangeNamesModeAndNormalisedValue) {
  controller_->FailOperation("SetWaterHeaterSetpoint", "controller: failed to set setpoint: 503");
  // 54.6 is rounded to 55 before the controller is called, and the error names that value and the
  // canonical mode.
  Status set = Make()->SetSetpoint("NORMAL", 54.6, "C");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(),
            "water_heater: failed to set setpoint for mode normal for value 55.0: controller: "
            "failed to set setpoint: 503");
}

TEST_F(ServiceTest, ReportsCarryTheirValuesAndTheSetpointIsAnAggregatedObject) {
  auto service = Make();
  // Not a multiple of the step. What the device reports is published as it is: rounding and range
  // checks apply to requests only.
  controller_->SetSetpointValue("vacation", 45.5);
  ASSERT_EQ(service->SendModeReport(true), Result<bool>(true));
  ASSERT_EQ(service->SendSetpointReport("VACATION", true), Result<bool>(true));
  ASSERT_EQ(service->SendStateReport(true), Result<bool>(true));

  // The publisher keeps the order of the sends, so the indexes below stand for mode, setpoint and
  // state.
  auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 3u);
  for (const auto& p : published) {
    EXPECT_EQ(p.channel, "service");
    EXPECT_EQ(p.subject, "water_heater");
    EXPECT_EQ(p.message.service, "water_heater");
    EXPECT_EQ(p.message.properties, std::nullopt);
    EXPECT_EQ(p.message.tags, std::nullopt);
  }
  EXPECT_EQ(published[0].message.type, "evt.mode.report");
  EXPECT_EQ(published[0].message.value_type, "string");
  EXPECT_EQ(published[0].message.value, bus::Value(std::string("eco")));
  // The name reports carry no storage hint; the setpoint report below does, with its canonical
  // name.
  EXPECT_EQ(published[0].message.storage, std::nullopt);

  EXPECT_EQ(published[1].message.type, "evt.setpoint.report");
  EXPECT_EQ(published[1].message.value_type, "object");
  // Compared as text, so the order of the members, which Setpoint::WriteJson fixes, is checked
  // too.
  EXPECT_EQ(published[1].Value(), R"({"type":"vacation","temp":45.5,"unit":"C"})");
  EXPECT_EQ(published[1].message.storage, (bus::Storage{"aggregate", "vacation"}));

  EXPECT_EQ(published[2].message.type, "evt.state.report");
  EXPECT_EQ(published[2].message.value, bus::Value(std::string("idle")));

  // The controller is asked with the canonical setpoint name.
  EXPECT_EQ(controller_->Calls()[1],
            (FakeController::Call{"WaterHeaterSetpointReport", "vacation"}));
}

TEST_F(ServiceTest, UnforcedReportsFollowTheStrategyForcedOnesAlwaysGo) {
  auto service = Make();
  // Nothing has been recorded yet, so the first unforced report goes out; the second finds the
  // same mode and is held back.
  EXPECT_EQ(service->SendModeReport(false), Result<bool>(true));
  EXPECT_EQ(service->SendModeReport(false), Result<bool>(false));
  EXPECT_EQ(service->SendModeReport(true), Result<bool>(true));
  clock_->Advance(24h);
  // ReportWhenChanged by default: time alone does not repeat a report.
  EXPECT_EQ(service->SendModeReport(false), Result<bool>(false));
  // Makes the fake report "boost" from now on, which differs from the recorded "eco".
  ASSERT_TRUE(service->SetMode("boost").has_value());
  EXPECT_EQ(service->SendModeReport(false), Result<bool>(true));

  EXPECT_EQ(service->SendSetpointReport("normal", false), Result<bool>(true));
  EXPECT_EQ(service->SendSetpointReport("normal", false), Result<bool>(false));
  controller_->SetSetpointValue("normal", 62);
  EXPECT_EQ(service->SendSetpointReport("normal", false), Result<bool>(true));
  // Setpoints are recorded one by one: the reports of "normal" do not hold back the first one of
  // "boost".
  EXPECT_EQ(service->SendSetpointReport("boost", false), Result<bool>(true));

  EXPECT_EQ(service->SendStateReport(false), Result<bool>(true));
  EXPECT_EQ(service->SendStateReport(false), Result<bool>(false));
  controller_->SetState("heat");
  EXPECT_EQ(service->SendStateReport(false), Result<bool>(true));

  // Three mode reports, three setpoint reports and two state reports; the calls that returned
  // false published nothing.
  EXPECT_EQ(publisher_->Take().size(), 8u);
}

TEST_F(ServiceTest, GivenStrategyReplacesTheDefault) {
  // With this strategy an unchanged state is due again once more than 30 minutes have passed since
  // its last report.
  auto service = Make(HeaterDescription(), cache::ReportAtLeastEvery(30min));
  EXPECT_EQ(service->SendStateReport(false), Result<bool>(true));
  // Exactly 30 minutes is not yet enough; the extra second further down makes the report due.
  clock_->Advance(30min);
  EXPECT_EQ(service->SendStateReport(false), Result<bool>(false));
  clock_->Advance(1s);
  EXPECT_EQ(service->SendStateReport(false), Result<bool>(true));
}

TEST_F(ServiceTest, FailedPublishLeavesTheCacheSoTheNextRunSendsAgain) {
  auto service = Make();
  // Publishing fails from here until FailWith(std::nullopt) below, while the controller keeps
  // answering.
  publisher_->FailWith("adapter: failed to publish a service report: offline");
  struct Case {
    std::function<Result<bool>()> send;
    const char* error;
  };
  for (const Case& c : {
           Case{[&] { return service->SendModeReport(false); },
                "water_heater: failed to send mode report: adapter: failed to publish a service "
                "report: offline"},
           Case{[&] { return service->SendSetpointReport("normal", false); },
                "water_heater: adapter: failed to publish a service report: offline"},
           Case{[&] { return service->SendStateReport(false); },
                "water_heater: failed to send state report: adapter: failed to publish a service "
                "report: offline"},
       }) {
    // The error texts differ in form: the mode and state reports say which report was not sent,
    // and the setpoint report puts just the service's name before the cause.
    Result<bool> sent = c.send();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Text(), c.error);
  }
  publisher_->FailWith(std::nullopt);
  // The values are the same as in the failed attempts. They go out now because a failed publish
  // records nothing; had it done so, these calls would return false.
  EXPECT_EQ(service->SendModeReport(false), Result<bool>(true));
  EXPECT_EQ(service->SendSetpointReport("normal", false), Result<bool>(true));
  EXPECT_EQ(service->SendStateReport(false), Result<bool>(true));
}

TEST_F(ServiceTest, ReportsFailWhenTheControllerCannotTell) {
  auto service = Make();
  // Forcing a report skips the cache but not the controller, so without an answer there is nothing
  // to publish. The last case below fails earlier, at the name lookup, and does not depend on
  // these failures.
  for (const char* op :
       {"WaterHeaterModeReport", "WaterHeaterSetpointReport", "WaterHeaterStateReport"}) {
    controller_->FailOperation(op, "controller: points unavailable");
  }
  struct Case {
    std::function<Result<bool>()> send;
    const char* error;
  };
  for (const Case& c : {
           Case{[&] { return service->SendModeReport(true); },
                "water_heater: failed to retrieve mode report: controller: points unavailable"},
           Case{[&] { return service->SendSetpointReport("Boost", true); },
                "water_heater: failed to retrieve setpoint report for mode boost: controller: "
                "points unavailable"},
           Case{[&] { return service->SendStateReport(true); },
                "water_heater: failed to retrieve state report: controller: points unavailable"},
           Case{[&] { return service->SendSetpointReport("eco", true); },
                "water_heater: setpoint mode is unsupported: eco"},
       }) {
    Result<bool> sent = c.send();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Text(), c.error);
  }
  EXPECT_THAT(publisher_->Take(), IsEmpty());
}

TEST_F(ServiceTest, SetpointThatCannotBeWrittenAsJsonIsAnError) {
  auto service = Make();
  // The service does not check what the device reports, so the NaN gets as far as the JSON writer,
  // which refuses it.
  controller_->SetSetpointValue("normal", kNaN);
  Result<bool> sent = service->SendSetpointReport("normal", true);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "water_heater: json: unsupported value: NaN");
  // The error comes before a message is built, so nothing has gone out.
  EXPECT_THAT(publisher_->Take(), IsEmpty());
}

TEST_F(ServiceTest, OneOperationAtATimeReachesTheController) {
  auto service = Make();
  // A mode change waits for any other call to reach the controller; the
  // service's lock must keep the report out until the change is done.
  controller_->HoldModeChanges(300ms);
  // Runs on a thread of its own because SetMode does not return until the hold is over.
  std::thread setter([&] { EXPECT_TRUE(service->SetMode("boost").has_value()); });
  // Makes sure that the change is in the controller before the report starts. Without it the
  // report could run first and find "eco".
  ASSERT_TRUE(controller_->WaitHeld());
  Result<bool> sent = service->SendModeReport(true);
  setter.join();
  // A report let in during the hold would have raised the peak to 2.
  EXPECT_EQ(controller_->MaxInFlight(), 1);
  ASSERT_EQ(sent, Result<bool>(true));
  auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 1u);
  // The report waited for the change to finish, so it carries the new mode and not the "eco" from
  // before.
  EXPECT_EQ(published[0].message.value, bus::Value(std::string("boost")));
}

TEST(SetpointTest, DecodesTypedMembersAndRefusesOthers) {
  struct Case {
    const char* json;
    Setpoint want;
    const char* error;
  };
  // An unknown member such as "extra" is skipped and a missing one keeps its default. A member of
  // the wrong type is refused and not converted, so "55" in quotes does not become 55.
  for (const Case& c : {
           Case{
               R"({"type":"normal","temp":55,"unit":"C","extra":1})", {"normal", 55, "C"}, nullptr},
           Case{R"({"temp":55.5})", {"", 55.5, ""}, nullptr},
           Case{R"({"type":"normal","temp":"55","unit":"C"})",
                {},
                "json: cannot unmarshal string into field Setpoint.temp of type float64"},
           Case{R"({"type":5})",
                {},
                "json: cannot unmarshal number into field Setpoint.type of type string"},
           Case{R"({"unit":true})",
                {},
                "json: cannot unmarshal bool into field Setpoint.unit of type string"},
           Case{R"(["normal",55])", {}, "json: cannot unmarshal array into Setpoint"},
       }) {
    Result<Setpoint> got = DecodeSetpoint(json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The way back: the members are written in the order type, temp, unit, without blanks.
  EXPECT_EQ(Setpoint({"boost", 72.5, "C"}).SerializeToJson(),
            Result<std::string>(R"({"type":"boost","temp":72.5,"unit":"C"})"));
}

// Makes things with a water heater service and a plain sensor service, each
// with a FakeController of its own.
class HeaterFactory : public ThingFactory {
 public:
  // Call this after the thing has been created. For an unknown address, operator[] adds an empty
  // entry and the result is null.
  std::shared_ptr<FakeController> Controller(const std::string& address) {
    std::lock_guard lock(mu_);
    return controllers_[address];
  }

  Result<std::shared_ptr<Thing>> Create(Adapter& adapter, std::shared_ptr<Publisher> publisher,
                                        std::shared_ptr<ThingState> state) override {
    const std::string address = state->Address();
    auto controller = std::make_shared<FakeController>();
    {
      // Guards the map alone and is released before the services are built.
      std::lock_guard lock(mu_);
      controllers_[address] = controller;
    }
    records::Service sensor;
    sensor.name = "sensor_wattemp";
    sensor.address = fmt::format("/rt:dev/rn:{}/ad:{}/sv:sensor_wattemp/ad:{}", adapter.Name(),
                                 adapter.Address(), address);
    sensor.enabled = true;
    // The heater and the sensor belong to the same thing. The tests use the sensor to check that
    // the reporting task leaves it alone and that a heater command on its topic is refused.
    std::vector<std::shared_ptr<adapter::Service>> services{
        NewService(publisher, {HeaterDescription(address), controller, std::nullopt}),
        adapter::NewService(publisher, std::move(sensor))};
    ThingSetup setup;
    setup.connector = std::make_shared<fakes::FakeConnector>();
    setup.inclusion_report = std::make_shared<records::ThingInclusionReport>();
    setup.inclusion_report->address = address;
    return NewThing(std::move(publisher), std::move(state), std::move(setup), std::move(services));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeController>> controllers_;
};

class ReportingTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = NewState(dir_.Path());
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    adapter_ = NewAdapter(publisher_, factory_, *state, "kelvo", "1");
    // The things get the addresses "1" and "2" in this order; the tests fetch their controllers by
    // these addresses and not by the ids.
    for (const char* id : {"A", "B"}) {
      ASSERT_TRUE(adapter_->CreateThing({id, std::nullopt, ""}).has_value());
    }
    // TaskReporting's own voter refuses to run before this has been done.
    ASSERT_TRUE(adapter_->InitializeThings().has_value());
    // Drops what setting up the things published, so the first Run() sees the reports alone.
    publisher_->Take();
  }

  // What each run published, as "type value" per service topic.
  std::vector<std::string> Run(const task::Task& task) {
    // Calls the handler directly, past the voters and the interval, so one call is exactly one
    // run.
    task.handler();
    std::vector<std::string> out;
    for (const auto& p : publisher_->Take()) {
      EXPECT_EQ(p.subject, "water_heater");
      // Setpoint reports carry an object and the others a string; std::get would throw if a report
      // held something else.
      std::string value =
          p.message.value_type == "object" ? p.Value() : std::get<std::string>(p.message.value);
      out.push_back(p.message.type + " " + value);
    }
    return out;
  }

  testutil::TempDir dir_;
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<HeaterFactory> factory_ = std::make_shared<HeaterFactory>();
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(ReportingTaskTest, UnchangedValuesArePublishedOnceAndChangesAgain) {
  task::Task task = TaskReporting(adapter_, 1min);
  EXPECT_EQ(task.duration, Duration(1min));
  // Two heaters, five reports each, in the order mode, setpoints, state.
  std::vector<std::string> first = Run(task);
  ASSERT_EQ(first.size(), 10u);
  // Both heaters start with the same values and the lines do not say which heater they are from.
  // The first five belong to one heater, as the task finishes one before it starts the next.
  EXPECT_THAT(std::vector<std::string>(first.begin(), first.begin() + 5),
              ElementsAre("evt.mode.report eco",
                          R"(evt.setpoint.report {"type":"normal","temp":61,"unit":"C"})",
                          R"(evt.setpoint.report {"type":"vacation","temp":40,"unit":"C"})",
                          R"(evt.setpoint.report {"type":"boost","temp":70,"unit":"C"})",
                          "evt.state.report idle"));
  // The controllers are asked again, but the values match the recorded ones, so nothing goes out.
  EXPECT_THAT(Run(task), IsEmpty());

  // Two values of the second heater change. Its other reports and those of the first heater must
  // stay silent.
  factory_->Controller("2")->SetState("heat");
  factory_->Controller("2")->SetSetpointValue("boost", 75);
  EXPECT_THAT(Run(task), ElementsAre(R"(evt.setpoint.report {"type":"boost","temp":75,"unit":"C"})",
                                     "evt.state.report heat"));
}

TEST_F(ReportingTaskTest, FailuresAreLoggedAndTheOtherReportsStillGo) {
  testutil::LogCapture logs;
  // With its three report operations failing, this heater has five failures per run: the mode,
  // three setpoints and the state.
  auto failing = factory_->Controller("1");
  failing->FailOperation("WaterHeaterModeReport", "controller: points unavailable");
  failing->FailOperation("WaterHeaterSetpointReport", "controller: points unavailable");
  failing->FailOperation("WaterHeaterStateReport", "controller: points unavailable");

  EXPECT_EQ(Run(TaskReporting(adapter_, 1min)).size(), 5u);  // the other heater's
  EXPECT_EQ(logs.CountExact("adapter: failed to send water heater mode report"), 1);
  // The setpoint's name is part of the message, so the failures can be counted one setpoint at a
  // time.
  EXPECT_EQ(logs.CountExact("adapter: failed to send water heater setpoint report for mode normal"),
            1);
  EXPECT_EQ(logs.CountExact("adapter: failed to send water heater setpoint report for mode boost"),
            1);
  EXPECT_EQ(logs.CountExact("adapter: failed to send water heater state report"), 1);
  // The cause is logged in the "error" field and not in the message text, so the fields have to be
  // searched.
  bool with_error = false;
  for (const auto& entry : logs.Entries()) {
    for (const auto& field : entry.fields) {
      with_error |= entry.message == "adapter: failed to send water heater state report" &&
                    field.key == "error" &&
                    field.value ==
                        "water_heater: failed to retrieve state report: controller: points "
                        "unavailable";
    }
  }
  EXPECT_TRUE(with_error);
}

TEST_F(ReportingTaskTest, RunsOnlyWhileTheVotersAgreeAndTheAdapterIsInitialized) {
  auto yes = std::make_shared<task::VoterFn>([] { return true; });
  auto no = std::make_shared<task::VoterFn>([] { return false; });
  // The adapter of the fixture is initialized, so the given voter decides these two results.
  EXPECT_TRUE(TaskReporting(adapter_, 1min, {yes}).Vote());
  EXPECT_FALSE(TaskReporting(adapter_, 1min, {no}).Vote());

  // A second adapter for which InitializeThings() is not called, so the added voter refuses
  // although the given one agrees.
  auto state = NewState(dir_.Path());
  ASSERT_TRUE(state.has_value());
  auto fresh = NewAdapter(publisher_, factory_, *state, "kelvo", "1");
  EXPECT_FALSE(TaskReporting(fresh, 1min, {yes}).Vote());
  // The given voter and the one that TaskReporting adds.
  EXPECT_EQ(TaskReporting(fresh, 1min, {yes}).voters.size(), 2u);
}

// The routes end to end: commands through a real broker, the transport and
// the router, reports and error reports back on the bus.
class RoutesTest : public testutil::BusTest {
 protected:
  // The two topics differ only in the mt: part. The answer to a command comes back on the event
  // topic of the same service.
  static constexpr char kCommandTopic[] = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";
  static constexpr char kEventTopic[] = "pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";

  void SetUp() override {
    // The patterns end in a wildcard because one test also sends to an unknown address and to the
    // sensor's topic. The macro is needed as a fatal assertion inside a helper leaves the helper
    // but not its caller.
    ASSERT_NO_FATAL_FAILURE(StartBus("waterheater-test", {"pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/#"},
                                     {"pt:j1/mt:evt/rt:dev/#"}));

    auto state = NewState(dir_.Path());
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    // The transport takes the publisher's place here, so reports travel over the broker and are
    // read back from it.
    adapter_ = NewAdapter(transport_, factory_, *state, "kelvo", "1");
    ASSERT_TRUE(adapter_->CreateThing({"A", std::nullopt, ""}).has_value());
    controller_ = factory_->Controller("1");

    // Started last, when the adapter and the thing that the routes look up exist.
    // InitializeThings() is not called: the routes do not depend on it, unlike the reporting task.
    ASSERT_NO_FATAL_FAILURE(StartRouter(RouteService(adapter_)));
  }

  void Send(bus::VexaMessage request, const std::string& topic = kCommandTopic) {
    // Qualified because the Send declared here hides the one of the base class.
    BusTest::Send(topic, std::move(request));
  }
  // Takes raw text, so the tests can also send values of the wrong type or with members missing.
  void SendSetpoint(const std::string& raw_value) {
    Send(bus::NewObjectMessage("cmd.setpoint.set", "water_heater", bus::RawJson{raw_value}));
  }

  std::optional<Received> Next() { return BusTest::Next(kWait); }
  // The next message as "type value", with the error text for error reports.
  std::string NextReport() {
    auto got = Next();
    // A timeout turns into text, so the caller's comparison fails with a readable difference.
    if (!got) return "<none>";
    // Ties this helper to the heater's own topic. The test with foreign topics reads its answers
    // through Next() instead.
    EXPECT_EQ(got->topic, kEventTopic);
    const bus::VexaMessage& m = got->message;
    // The text of an error report is in its "msg" property and not in the value.
    if (m.type == "evt.error.report") return m.type + " " + m.properties->at("msg");
    if (m.value_type == "object") return m.type + " " + m.GetRawObjectValue();
    return m.type + " " + m.GetStringValue().value_or("<not text>");
  }
  // Every message has been taken: a marker published now arrives next.
  void ExpectNothingMore() {
    bus::Address marker;
    ASSERT_TRUE(bus::NewAddressFromString(kEventTopic).has_value());
    marker = *bus::NewAddressFromString(kEventTopic);
    // Shows the silence without waiting for a timeout: a leftover report would be read before the
    // marker and fail the type check below.
    ASSERT_TRUE(transport_->Publish(marker, bus::NewNullMessage("evt.test.marker", "test")));
    auto got = Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message.type, "evt.test.marker");
  }

  testutil::TempDir dir_;
  std::shared_ptr<HeaterFactory> factory_ = std::make_shared<HeaterFactory>();
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<FakeController> controller_;
};

TEST_F(RoutesTest, ModeChangeIsAnsweredByItsReports) {
  Send(bus::NewStringMessage("cmd.mode.set", "water_heater", "ECO"));
  // "eco" has no setpoint, so this is the whole answer; a setpoint report would turn up in the
  // next check.
  EXPECT_EQ(NextReport(), "evt.mode.report eco");
  // "normal" also has a setpoint, so its report follows.
  Send(bus::NewStringMessage("cmd.mode.set", "water_heater", "normal"));
  EXPECT_EQ(NextReport(), "evt.mode.report normal");
  EXPECT_EQ(NextReport(), R"(evt.setpoint.report {"type":"normal","temp":61,"unit":"C"})");
  ExpectNothingMore();
  // The command said "ECO", and the controller got the name as listed in the description.
  EXPECT_EQ(controller_->Calls()[0], (FakeController::Call{"SetWaterHeaterMode", "eco"}));
}

TEST_F(RoutesTest, SetpointReportGoesOutWithItsStorageHint) {
  // Asked for in capitals; both the payload and the storage hint below carry the canonical
  // "boost".
  Send(bus::NewStringMessage("cmd.setpoint.get_report", "water_heater", "BOOST"));
  auto got = Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message.type, "evt.setpoint.report");
  EXPECT_EQ(got->message.service, "water_heater");
  EXPECT_EQ(got->message.value_type, "object");
  EXPECT_EQ(got->message.GetRawObjectValue(), R"({"type":"boost","temp":70,"unit":"C"})");
  EXPECT_EQ(got->message.storage, (bus::Storage{"aggregate", "boost"}));
}

TEST_F(RoutesTest, EachCommandPublishesItsReports) {
  // The name is matched to "vacation" and 59.6 is rounded to 60 before the controller gets them.
  // The report then reads the new value back.
  SendSetpoint(R"({"type":"Vacation","temp":59.6,"unit":"C"})");
  EXPECT_EQ(NextReport(), R"(evt.setpoint.report {"type":"vacation","temp":60,"unit":"C"})");
  Send(bus::NewNullMessage("cmd.mode.get_report", "water_heater"));
  // Still the starting mode: changing a setpoint does not switch the heater to that mode.
  EXPECT_EQ(NextReport(), "evt.mode.report eco");
  Send(bus::NewNullMessage("cmd.state.get_report", "water_heater"));
  EXPECT_EQ(NextReport(), "evt.state.report idle");
  // Forced answers are sent even though nothing changed.
  Send(bus::NewNullMessage("cmd.state.get_report", "water_heater"));
  EXPECT_EQ(NextReport(), "evt.state.report idle");
  // Messages for other services and types are not taken.
  Send(bus::NewNullMessage("cmd.state.get_report", "sensor_wattemp"));
  Send(bus::NewNullMessage("cmd.state.unknown", "water_heater"));
  ExpectNothingMore();
}

TEST_F(RoutesTest, RefusedCommandsGetErrorReportsAndReachNoController) {
  struct Case {
    std::function<void()> send;
    const char* error;
  };
  // The refusals come from different steps: the name lookup, the range check, the decoding of the
  // object and the type of the message's value. Each text reads from the route inwards to the
  // cause.
  const std::vector<Case> cases = {
      {[&] { Send(bus::NewStringMessage("cmd.mode.set", "water_heater", "turbo")); },
       "adapter: failed to set water heater mode: water_heater: mode is unsupported: turbo"},
      {[&] { SendSetpoint(R"({"type":"vacation","temp":60.6,"unit":"C"})"); },
       "adapter: failed to set water heater setpoint: water_heater: setpoint value is incorrect: "
       "water_heater: value 61.0 is out of range 20.0 - 60.0 for mode vacation"},
      {[&] { SendSetpoint(R"({"type":"normal","temp":"55","unit":"C"})"); },
       "adapter: provided setpoint object has an incorrect format: json: cannot unmarshal string "
       "into field Setpoint.temp of type float64"},
      {[&] { SendSetpoint(R"("normal")"); },
       "adapter: provided setpoint object has an incorrect format: json: cannot unmarshal string "
       "into Setpoint"},
      {[&] { SendSetpoint(R"({"temp":50})"); },
       "adapter: failed to set water heater setpoint: water_heater: setpoint mode is "
       "unsupported: "},
      {[&] {
         // A str_map message has no raw object value, so SetpointValueOf finds empty text and
         // reports it as input that ended too early.
         Send(bus::NewMessage("cmd.setpoint.set", "water_heater", "str_map",
                              bus::StrMap{{"type", "normal"}, {"temp", "55"}}));
       },
       "adapter: provided setpoint object has an incorrect format: json: unexpected end of "
       "JSON input"},
      {[&] { Send(bus::NewMessage("cmd.mode.set", "water_heater", "int", int64_t{4})); },
       "adapter: provided mode has an incorrect format: wrong value type. expected string, got 4"},
      {[&] { Send(bus::NewNullMessage("cmd.setpoint.get_report", "water_heater")); },
       "adapter: provided mode has an incorrect format: wrong value type. expected string, got "
       "<nil>"},
      {[&] { Send(bus::NewStringMessage("cmd.setpoint.get_report", "water_heater", "eco")); },
       "adapter: failed to send water heater setpoint report: water_heater: setpoint mode is "
       "unsupported: eco"},
  };
  // Waits for each answer before the next command, so an error text is matched to the command that
  // caused it.
  for (const Case& c : cases) {
    c.send();
    EXPECT_EQ(NextReport(), std::string("evt.error.report ") + c.error);
  }
  ExpectNothingMore();
  // This covers reports as well as changes: after a refused command the route does not go on to
  // ask for a report.
  EXPECT_THAT(controller_->Calls(), IsEmpty());
}

TEST_F(RoutesTest, HugeSetpointIsRefusedWithItsValue) {
  // No double equals 1e30 exactly. The error shows the digits of the nearest one, which is the
  // value that was compared with the range.
  SendSetpoint(R"({"type":"normal","temp":1e30,"unit":"C"})");
  EXPECT_EQ(NextReport(),
            "evt.error.report adapter: failed to set water heater setpoint: water_heater: setpoint "
            "value is incorrect: water_heater: value 1000000000000000019884624838656.0 is out of "
            "range 20.0 - 85.0 for mode normal");
  EXPECT_THAT(controller_->Calls(), IsEmpty());
}

TEST_F(RoutesTest, FailuresAfterTheChangeKeepTheChange) {
  controller_->FailOperation("WaterHeaterModeReport", "controller: points unavailable");
  Send(bus::NewStringMessage("cmd.mode.set", "water_heater", "Boost"));
  EXPECT_EQ(NextReport(),
            "evt.error.report adapter: failed to send water heater mode report: water_heater: "
            "failed to retrieve mode report: controller: points unavailable");
  // The mode was set before the report failed. The error tells the sender that the answer is
  // missing, not that the change was undone.
  EXPECT_EQ(controller_->Calls()[0], (FakeController::Call{"SetWaterHeaterMode", "boost"}));

  // The failure set above stays in force but does not matter here, as a setpoint command does not
  // ask for the mode.
  controller_->FailOperation("WaterHeaterSetpointReport", "controller: points unavailable");
  SendSetpoint(R"({"type":"normal","temp":55,"unit":"C"})");
  EXPECT_EQ(NextReport(),
            "evt.error.report adapter: failed to send water heater setpoint report: water_heater: "
            "failed to retrieve setpoint report for mode normal: controller: points unavailable");
  controller_->FailOperation("WaterHeaterStateReport", "controller: points unavailable");
  Send(bus::NewNullMessage("cmd.state.get_report", "water_heater"));
  EXPECT_EQ(NextReport(),
            "evt.error.report adapter: failed to send water heater state report: water_heater: "
            "failed to retrieve state report: controller: points unavailable");
  // Now the change itself fails. The report operation is still set to fail too, but its error does
  // not appear, since the route stops at the first failure.
  controller_->FailOperation("SetWaterHeaterSetpoint", "controller: failed to set setpoint: 500");
  SendSetpoint(R"({"type":"normal","temp":55,"unit":"C"})");
  EXPECT_EQ(NextReport(),
            "evt.error.report adapter: failed to set water heater setpoint: water_heater: failed "
            "to set setpoint for mode normal for value 55.0: controller: failed to set setpoint: "
            "500");
}

TEST_F(RoutesTest, TopicsWithoutAWaterHeaterAreRefused) {
  // No thing has the address 9. The message itself names the water heater service, so the voters
  // let it through and the lookup by topic refuses it.
  const std::string nobody = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:9";
  Send(bus::NewNullMessage("cmd.mode.get_report", "water_heater"), nobody);
  auto missing = Next();
  ASSERT_TRUE(missing.has_value());
  // The error report goes to the event topic that matches the command's, even though no service
  // lives there.
  EXPECT_EQ(missing->topic, "pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:9");
  EXPECT_EQ(missing->message.type, "evt.error.report");
  EXPECT_EQ(missing->message.properties->at("msg"),
            "adapter: service not found under the provided address: " + nobody);

  // This topic does have a service, but one of another kind. The route takes the message because
  // its own service field still says "water_heater".
  const std::string sensor = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:1";
  Send(bus::NewNullMessage("cmd.mode.get_report", "water_heater"), sensor);
  auto wrong = Next();
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->message.type, "evt.error.report");
  EXPECT_EQ(wrong->message.properties->at("msg"),
            "adapter: incorrect service found under the provided address: " + sensor);
  // Neither command got as far as a service, so the one heater on this bus was left alone.
  EXPECT_THAT(controller_->Calls(), IsEmpty());
}

}  // namespace
}  // namespace kelvo::adapter::service::waterheater
