/*
 * Runs a controller against a fake myUplink server and checks the patch bodies it sends, the thing
 * state it stores, the pauses it takes and how many fetches its two caches let through. One server
 * serves the whole fixture and is reset before each test, while the adapter state and the
 * controller are made anew as a rig. Time moves when a test advances the fake clock, and pauses
 * are recorded instead of slept, so cache and backoff limits can be checked to the millisecond. A
 * value changed on the fake reaches a report only after the cached points have expired or a write
 * has dropped them.
 */
#include "internal/kelvo/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/state.h"
#include "common/json_writer.h"
#include "internal/kelvo/fake_myuplink.h"
#include "testutil/temp_dir.h"

namespace kelvo::internal::kelvo {
namespace {

using fake::FakeMyUplink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Serves both as the thing's ID in the adapter state and as the device ID in request paths such as
// /v2/devices/D1/points.
constexpr char kDevice[] = "D1";

// A heater in normal mode, heating, 48.5 °C, target 60.
FakeMyUplink::Points HeaterPoints() {
  // Each entry maps a point ID to its number and its text. The tests read 500 with 517 as the
  // mode, 505 and 506 as the state, 527 as the current target, 528 as the water temperature, 200
  // and 300 as the boost and vacation setpoints, and 400 and 303 as the meter's W and kWh.
  return {
      {"102", {55, ""}},   {"200", {75, ""}}, {"300", {40, ""}},   {"303", {1234.5, ""}},
      {"400", {2000, ""}}, {"406", {4, ""}},  {"500", {4, ""}},    {"505", {0, "On"}},
      {"506", {0, "Off"}}, {"517", {3, ""}},  {"518", {0, "SN1"}}, {"527", {60, ""}},
      {"528", {48.5, ""}},
  };
}

// One thing record "D1" at address "1" in its own adapter state, and a
// controller for it.
struct Rig {
  // Declared first so that it is destroyed last, after the state, thing and controller that work
  // on it.
  testutil::TempDir dir;
  std::shared_ptr<adapter::State> state;
  std::shared_ptr<adapter::ThingState> thing;
  std::shared_ptr<Controller> controller;

  // The thing's stored "state" as JSON text; "" when none is stored.
  std::string StoredState() const {
    // The stored JSON is handed to a callback, so its text is copied out through the capture. The
    // text comes from dump(), which sorts the keys by name, so it need not have the order in which
    // State writes its members.
    std::string out;
    auto read = thing->State([&out](const nlohmann::json& j) -> Status {
      out = j.dump();
      return Ok();
    });
    EXPECT_TRUE(read.has_value());
    return out;
  }
};

// Fixture with one rig ready for use. A test that needs a controller with empty caches and no
// backoff replaces the rig, or makes a second one with NewRig.
class ControllerTest : public ::testing::Test {
 protected:
  // The server is started once for the suite; what a test changes on it is put back by the Reset
  // and SetConnectionState calls in SetUp.
  static void SetUpTestSuite() {
    fake_ = new FakeMyUplink();
    ASSERT_TRUE(fake_->Start());
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    fake_->Reset(HeaterPoints());
    fake_->SetConnectionState("Connected");
    config_ = fake::NewTestConfig(config_dir_, *fake_);
    client_ = fake::NewTestClient(config_, *fake_);
    // Comes last because NewRig passes config_ and client_ on to the controller.
    rig_ = NewRig();
  }

  std::unique_ptr<Rig> NewRig() {
    auto rig = std::make_unique<Rig>();
    auto state = adapter::NewState(rig->dir.Path());
    EXPECT_TRUE(state.has_value());
    // Without a state there is nothing to build on, so the rig goes back with its thing and
    // controller still null; the failed expectation above has already marked the test.
    if (!state) return rig;
    rig->state = *state;
    EXPECT_TRUE(rig->state->Add({kDevice, "1", std::nullopt, std::nullopt, 0}).has_value());
    rig->thing = rig->state->ByID(kDevice);
    // The rig's caches share the fixture's clock, so advancing it ages the points and the device
    // record together. The pause function captures the fixture and adds to one list, whichever rig
    // does the writing.
    rig->controller =
        NewController(config_, rig->thing, client_, {.clock = clock_, .pause = [this](Duration d) {
                                                       std::lock_guard lock(mu_);
                                                       pauses_.push_back(d);
                                                     }});
    return rig;
  }

  // Returns a copy made under the lock, so the caller can compare it while the list stays guarded.
  std::vector<Duration> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  // Looks rig_ up at each call, so after a test has replaced the rig the same expression reaches
  // the new controller.
  Controller& C() { return *rig_->controller; }

  static FakeMyUplink* fake_;
  testutil::TempDir config_dir_;
  std::shared_ptr<config::Service> config_;
  std::shared_ptr<myuplink::Client> client_;
  // Shared by the rigs of one test and never turned back; a second rig starts at the time the
  // first one reached.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<Rig> rig_;
  std::mutex mu_;
  std::vector<Duration> pauses_;
};

FakeMyUplink* ControllerTest::fake_ = nullptr;

using Action = std::function<Status(Controller&)>;

// Brings results of different value types to one type, so that a single table can hold calls that
// return a status and calls that return a reading.
template <typename T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The name is captured by value because the action runs long after this function has returned.
Action ModeSet(std::string name) {
  return [name](Controller& c) { return c.SetWaterHeaterMode(name); };
}
Action SetpointOf(std::string name, double value) {
  return [name, value](Controller& c) { return c.SetWaterHeaterSetpoint(name, value, "C"); };
}

// Each case runs its preparing steps and one action on a fresh rig, then checks the last patch and
// the stored state. With nothing remembered and a target of 60, choosing normal writes 61 while
// choosing external writes 60; a remembered setpoint is written unchanged in either mode.
TEST_F(ControllerTest, WritesModesAndSetpointsAsTheirPoints) {
  const std::string none;
  const struct {
    std::string name;
    std::vector<std::string> missing;  // points the heater does not report
    std::vector<Action> before;
    Action act;
    std::string body;
    std::string stored;  // the thing's stored state afterwards
  } cases[] = {
      {"normal, nothing remembered, target 60",
       {},
       {},
       ModeSet("normal"),
       R"({"500":4,"517":3,"527":61})",
       none},
      {"normal after a normal setpoint of 55",
       {},
       {SetpointOf("normal", 55),
        [](Controller&) -> Status {
          // Moves the heater's own target away from 55, so that the body below can hold 55 only if
          // the remembered setpoint was used.
          fake_->SetPoint("527", {70, ""});
          return Ok();
        }},
       ModeSet("normal"),
       R"({"500":4,"517":3,"527":55})",
       R"({"external_mode_setpoint":0,"normal_mode_setpoint":55})"},
      {"off: external without power at the current target",
       {},
       {},
       ModeSet("off"),
       R"({"500":8,"517":0,"527":60})",
       none},
      {"off while the heater reports no target",
       {"527"},
       {},
       ModeSet("off"),
       R"({"500":8,"517":0})",
       none},
      {"eco in capitals", {}, {}, ModeSet("ECO"), R"({"500":3})", none},
      {"schedule", {}, {}, ModeSet("schedule"), R"({"500":7})", none},
      {"vacation", {}, {}, ModeSet("vacation"), R"({"500":10})", none},
      {"boost", {}, {}, ModeSet("boost"), R"({"500":11})", none},
      {"external, nothing remembered: 60 stays 60",
       {},
       {},
       ModeSet("external"),
       R"({"500":8,"517":3,"527":60})",
       none},
      {"external after an external setpoint of 50",
       {},
       {SetpointOf("external", 50)},
       ModeSet("external"),
       R"({"500":8,"517":3,"527":50})",
       R"({"external_mode_setpoint":50,"normal_mode_setpoint":0})"},
      {"vacation setpoint", {}, {}, SetpointOf("vacation", 45), R"({"300":45,"527":45})", none},
      {"boost setpoint", {}, {}, SetpointOf("Boost", 75.5), R"({"200":75.5,"527":75.5})", none},
      {"normal setpoint 60 is written as it is",
       {},
       {},
       SetpointOf("normal", 60),
       R"({"527":60})",
       R"({"external_mode_setpoint":0,"normal_mode_setpoint":60})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto points = HeaterPoints();
    // Erasing a point makes the heater leave it out of its answer. Without 527 the controller has
    // no current target, and the body for "off" then carries 500 and 517 alone.
    for (const auto& id : c.missing) points.erase(id);
    fake_->Reset(points);
    auto rig = NewRig();
    // The pause list belongs to the fixture and would otherwise still hold the pauses of earlier
    // cases, which the length check at the end would count.
    pauses_.clear();
    for (const auto& step : c.before) ASSERT_TRUE(step(*rig->controller).has_value());

    auto status = c.act(*rig->controller);

    ASSERT_TRUE(status.has_value()) << status.error().Text();
    auto patches = fake_->Patches();
    ASSERT_FALSE(patches.empty());
    // Preparing steps may have written too, so the action's body is the last one. In the case that
    // first sets normal to 55, the list is the setpoint's patch followed by the mode's.
    EXPECT_EQ(patches.back(), c.body);
    EXPECT_EQ(rig->StoredState(), c.stored);
    // Every write paused for the configured backoff.
    EXPECT_EQ(Pauses(), std::vector<Duration>(patches.size(), 250ms));
  }
}

// Counts fetches around a write: the first report fetches, the second is served from the cache,
// and the report after the write has to fetch although the clock has not moved.
TEST_F(ControllerTest, AfterAWriteTheNextReadFetchesAgain) {
  auto mode = C().WaterHeaterModeReport();
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "normal");
  ASSERT_TRUE(C().WaterHeaterStateReport().has_value());
  EXPECT_EQ(fake_->PointsFetches(), 1);

  // The mode change reads the cached points for the current target.
  ASSERT_TRUE(C().SetWaterHeaterMode("off").has_value());
  EXPECT_EQ(fake_->PointsFetches(), 1);

  // The fake applies patches to its points, so the second fetch returns 500 as 8 and 517 as 0,
  // which reads as "off".
  mode = C().WaterHeaterModeReport();
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "off");
  EXPECT_EQ(fake_->PointsFetches(), 2);
}

// Vacation and boost report their own points, 300 and 200. Normal reports the remembered 55.
// Nothing was remembered for external, so it falls back to the heater's target, 58.
TEST_F(ControllerTest, SetpointReportsUseTheRememberedValueOrTheModesPoint) {
  ASSERT_TRUE(C().SetWaterHeaterSetpoint("vacation", 45, "C").has_value());
  ASSERT_TRUE(C().SetWaterHeaterSetpoint("normal", 55, "C").has_value());
  // The heater changes its target on its own; normal keeps what the user set.
  fake_->SetPoint("527", {58, ""});
  const struct {
    std::string setpoint;
    double value;
  } cases[] = {
      {"vacation", 45}, {"normal", 55}, {"external", 58}, {"boost", 75}, {"BOOST", 75},
  };
  for (const auto& c : cases) {
    auto got = C().WaterHeaterSetpointReport(c.setpoint);
    ASSERT_TRUE(got.has_value()) << c.setpoint;
    EXPECT_EQ(got->value, c.value) << c.setpoint;
    EXPECT_EQ(got->unit, "C") << c.setpoint;
  }
}

// Checks which point feeds which report. Asking the sensor for "F" still gives 48.5, the Celsius
// reading, without conversion.
TEST_F(ControllerTest, ReportsReadTheirPoints) {
  EXPECT_EQ(C().NumericSensorReport("F").value_or(-1), 48.5);
  EXPECT_EQ(C().MeterReport("W").value_or(-1), 2000);
  EXPECT_EQ(C().MeterReport("kWh").value_or(-1), 1234.5);
  EXPECT_EQ(C().WaterHeaterStateReport().value_or(""), "heat");
  // Units in another letter case name the same reading, as the meter
  // service accepts them.
  EXPECT_EQ(C().MeterReport("KWH").value_or(-1), 1234.5);
  EXPECT_EQ(C().MeterReport("w").value_or(-1), 2000);
  auto unknown = C().MeterReport("Wh");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "controller: unknown unit: Wh");

  // Normal mode without requested power reads as off; no heater on is idle.
  fake_->SetPoint("517", {0, ""});
  // The text must be exactly "On" to count. The state below is "heat" because of 506; once 506 is
  // cleared, 505 still says "on" in lower case and the state is "idle".
  fake_->SetPoint("505", {0, "on"});
  fake_->SetPoint("506", {0, "On"});
  // Changes on the fake stay hidden behind the cached points until they expire, so the clock is
  // moved on by a whole 30 s polling interval.
  clock_->Advance(30s);
  EXPECT_EQ(C().WaterHeaterModeReport().value_or(""), "off");
  EXPECT_EQ(C().WaterHeaterStateReport().value_or(""), "heat");
  fake_->SetPoint("506", {0, ""});
  // 12 matches no known mode, and the report says "unknown" instead of failing.
  fake_->SetPoint("500", {12, ""});
  clock_->Advance(30s);
  EXPECT_EQ(C().WaterHeaterStateReport().value_or(""), "idle");
  EXPECT_EQ(C().WaterHeaterModeReport().value_or(""), "unknown");
  // One fetch at the start and one after each of the two clock steps; the other reports were
  // served from the cache.
  EXPECT_EQ(fake_->PointsFetches(), 3);
}

// Names are checked before points are read or written, hence no patch, no fetch and no pause at
// the end. The two messages differ on purpose: "eco" is a mode that has no setpoint, while "turbo"
// is no mode at all.
TEST_F(ControllerTest, UnsupportedNamesAreRefusedWithoutARequest) {
  const struct {
    std::function<std::optional<Error>()> call;
    std::string error;
  } cases[] = {
      {[&] { return ErrorOf(C().SetWaterHeaterMode("sleep")); },
       "controller: unsupported mode: sleep"},
      {[&] { return ErrorOf(C().SetWaterHeaterMode("test")); },
       "controller: unsupported mode: test"},
      {[&] { return ErrorOf(C().SetWaterHeaterMode("")); }, "controller: unsupported mode: "},
      {[&] { return ErrorOf(C().SetWaterHeaterSetpoint("eco", 50, "C")); },
       "controller: unsupported mode for setting setpoint: eco"},
      {[&] { return ErrorOf(C().SetWaterHeaterSetpoint("turbo", 50, "C")); },
       "controller: unsupported mode: turbo"},
      {[&] { return ErrorOf(C().WaterHeaterSetpointReport("off")); },
       "controller: unsupported mode for setting setpoint: off"},
  };
  for (const auto& c : cases) {
    auto error = c.call();
    ASSERT_TRUE(error.has_value()) << c.error;
    EXPECT_EQ(error->Text(), c.error);
  }
  EXPECT_THAT(fake_->Patches(), IsEmpty());
  EXPECT_EQ(fake_->PointsFetches(), 0);
  EXPECT_THAT(Pauses(), IsEmpty());
}

// Four threads make 25 reads each, 100 in all, while the clock stands still. Threads that find the
// cache empty together must share one fetch.
TEST_F(ControllerTest, ReadsWithinAPollingIntervalCostOneFetch) {
  constexpr int kThreads = 4;
  constexpr int kReadsPerThread = 25;
  std::atomic<int> failures = 0;
  {
    // The threads join when this vector goes out of scope, so the checks after the block see the
    // final counts.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kReadsPerThread; ++i) {
          bool ok = false;
          // Adding the thread number shifts the order, so the threads begin with different reports
          // and mix them from then on.
          switch ((t + i) % 4) {
            case 0:
              ok = C().WaterHeaterModeReport().has_value();
              break;
            case 1:
              ok = C().NumericSensorReport("C").has_value();
              break;
            case 2:
              ok = C().MeterReport("W").has_value();
              break;
            default:
              ok = C().WaterHeaterSetpointReport("boost").has_value();
          }
          if (!ok) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fake_->PointsFetches(), 1);

  // Fresh for 95 % of the 30 s polling interval.
  clock_->Advance(28499ms);
  ASSERT_TRUE(C().NumericSensorReport("C").has_value());
  EXPECT_EQ(fake_->PointsFetches(), 1);
  clock_->Advance(1ms);
  ASSERT_TRUE(C().NumericSensorReport("C").has_value());
  EXPECT_EQ(fake_->PointsFetches(), 2);
}

// After a failed fetch, reads within the next 15 s fail at once without a request. The two error
// texts tell the cases apart: the first carries the server's answer, the later one says that a
// backoff is in effect.
TEST_F(ControllerTest, RefusedReadsBackOffInsteadOfRetryingAtOnce) {
  for (int status : {429, 503}) {
    SCOPED_TRACE(status);
    fake_->Reset(HeaterPoints());
    // The previous round ended with a successful read at the present time, so its controller would
    // answer from the cache and never meet the new failure.
    rig_ = NewRig();
    fake_->FailPoints(status, "slow down");

    auto first = C().NumericSensorReport("C");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Text(),
              "controller: failed to refresh points: refresher: failed to refresh data: "
              "controller: failed to get points from myUplink: client: failed to do request "
              "/v2/devices/D1/points: client: request failed with status code " +
                  std::to_string(status) + ": slow down");

    // One millisecond short of the 15 s pause that follows a first failure.
    clock_->Advance(14999ms);
    auto again = C().WaterHeaterModeReport();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(),
              "controller: failed to refresh points: refresher: backoff is in effect");
    // What needs no points still works; what needs them fails the same way.
    EXPECT_TRUE(C().SetWaterHeaterSetpoint("normal", 55, "C").has_value());
    // Normal finds the 55 remembered by the call above and so does not need the heater's current
    // target. Eco has no remembered value and looks the target up, although its patch holds
    // nothing but 500.
    EXPECT_TRUE(C().SetWaterHeaterMode("normal").has_value());
    auto eco = C().SetWaterHeaterMode("eco");
    ASSERT_FALSE(eco.has_value());
    EXPECT_EQ(eco.error().Text(), "controller: failed to retrieve setpoint for mode: eco");
    // The two successful writes dropped the cached points but did not end the backoff, so still no
    // second request has gone out.
    EXPECT_EQ(fake_->PointsFetches(), 1);

    clock_->Advance(1ms);
    EXPECT_EQ(C().NumericSensorReport("C").value_or(-1), 48.5);
    EXPECT_EQ(fake_->PointsFetches(), 2);
  }
}

// Connectivity combines the cached device record with the run of failed point fetches: it goes
// down at the third failure in a row, and comes up again with the next success.
TEST_F(ControllerTest, ConnectivityIsDownWhenTheDeviceIsOrThePointsKeepFailing) {
  auto status = [&] { return C().Connectivity().connection_status; };
  auto details = C().Connectivity();
  EXPECT_EQ(details.connection_status, "UP");
  EXPECT_EQ(details.connection_quality, "undefined");
  EXPECT_EQ(details.connection_type, "indirect");
  EXPECT_FALSE(details.operationability.has_value());

  // The next three point fetches fail; the one after them is answered normally.
  fake_->FailPoints(500, "oops", 3);
  for (int failure = 1; failure <= 3; ++failure) {
    EXPECT_FALSE(C().WaterHeaterModeReport().has_value());
    EXPECT_EQ(status(), failure < 3 ? "UP" : "DOWN") << "after failure " << failure;
    // Lets the backoff run out, so that the next round makes a real request. Without it the read
    // would be refused locally and would not be another failed fetch.
    clock_->Advance(15s);
  }
  // The device record is read once per ping interval.
  EXPECT_EQ(fake_->DeviceFetches(), 1);

  // 15 s after the third failure the next read goes out, and succeeds.
  ASSERT_TRUE(C().WaterHeaterModeReport().has_value());
  EXPECT_EQ(status(), "UP");

  fake_->SetConnectionState("Disconnected");
  EXPECT_EQ(status(), "UP");  // still the cached device record
  // The record is fresh for 95 % of the 15 min ping interval, that is 14 min 15 s, so a full
  // interval makes the next call fetch the new state.
  clock_->Advance(15min);
  EXPECT_EQ(status(), "DOWN");
}

// Ping goes past the device cache: two calls at the same time cost two fetches, and a lost
// connection shows at once without moving the clock.
TEST_F(ControllerTest, PingAlwaysAsksMyUplink) {
  EXPECT_EQ(C().Ping().status, "SUCCESS");
  EXPECT_EQ(C().Ping().status, "SUCCESS");
  EXPECT_EQ(fake_->DeviceFetches(), 2);
  fake_->SetConnectionState("disconnected");
  EXPECT_EQ(C().Ping().status, "FAILED");
  EXPECT_THAT(C().Ping().nodes, IsEmpty());
}

// The heater is written first and the setpoint stored afterwards. When storing fails, the call
// reports an error, yet the heater has the new value, the pause has been taken and the cached
// points are gone.
TEST_F(ControllerTest, FailedPersistKeepsTheWriteAndStillDropsTheCache) {
  // Fills the cache, so that the second fetch at the end proves that the write dropped it.
  ASSERT_TRUE(C().WaterHeaterModeReport().has_value());
  std::filesystem::remove_all(rig_->dir.File("data"));
  // A plain file where the state keeps its directory makes the next save fail, whatever rights the
  // test runs with.
  rig_->dir.WriteFile("data", "not a directory");

  auto status = C().SetWaterHeaterSetpoint("normal", 55, "C");

  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(),
              StartsWith("controller: failed to persist setpoint: controller: failed to persist "
                         "state: "));
  EXPECT_THAT(fake_->Patches(), ElementsAre(R"({"527":55})"));
  EXPECT_THAT(Pauses(), ElementsAre(250ms));
  ASSERT_TRUE(C().WaterHeaterModeReport().has_value());
  EXPECT_EQ(fake_->PointsFetches(), 2);
}

TEST_F(ControllerTest, UnreadableStoredStateFailsTheModesThatNeedIt) {
  // Text where State expects a number is stored without complaint and fails only when the
  // controller decodes it.
  ASSERT_TRUE(rig_->thing->SetState(nlohmann::json{{"normal_mode_setpoint", "hot"}}).has_value());

  auto normal = C().SetWaterHeaterMode("normal");
  ASSERT_FALSE(normal.has_value());
  EXPECT_EQ(normal.error().Text(), "controller: failed to retrieve setpoint for mode: normal");
  // Modes that keep no setpoint of their own are not affected.
  EXPECT_TRUE(C().SetWaterHeaterMode("eco").has_value());
  // The single patch is eco's, so the refused change to normal sent nothing.
  EXPECT_THAT(fake_->Patches(), ElementsAre(R"({"500":3})"));
}

// Checks that systems and their devices keep the order of the answer, here D1, then D2 and D3. A
// missing firmware version or product name becomes an empty string and does not drop the device.
TEST_F(ControllerTest, AvailableDevicesComeSystemBySystem) {
  fake_->SetSystems(200, R"({"systems":[
      {"systemId":"s1","devices":[{"id":"D1","currentFwVersion":"1.0",
        "product":{"serialNumber":"SN1","name":"Heater A"}}]},
      {"systemId":"s2","devices":[{"id":"D2","product":{"serialNumber":"SN2","name":"Heater B"}},
        {"id":"D3","currentFwVersion":"2.1","product":{"serialNumber":"SN3"}}]}]})");

  auto devices = ExtractAvailableDevices(*client_);

  ASSERT_TRUE(devices.has_value()) << devices.error().Text();
  std::vector<std::string> written;
  for (const auto& info : *devices) {
    JsonWriter w;
    info.WriteJson(w);
    written.push_back(w.Finish().value_or(""));
  }
  EXPECT_THAT(
      written,
      ElementsAre(
          R"({"device_id":"D1","product_id":"Heater A","serial_number":"SN1","firmware_version":"1.0"})",
          R"({"device_id":"D2","product_id":"Heater B","serial_number":"SN2","firmware_version":""})",
          R"({"device_id":"D3","product_id":"","serial_number":"SN3","firmware_version":"2.1"})"));

  // A system without a device list adds nothing and is not an error.
  fake_->SetSystems(200, R"({"systems":[{"systemId":"s1"}]})");
  devices = ExtractAvailableDevices(*client_);
  ASSERT_TRUE(devices.has_value());
  EXPECT_THAT(*devices, IsEmpty());

  fake_->SetSystems(500, "boom");
  devices = ExtractAvailableDevices(*client_);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().Text(),
            "kelvo: failed to load available devices: client: failed to do request "
            "/v2/systems/me: client: request failed with status code 500: boom");
}

// Setting eco to 40 is ignored and reads back as 0. Writing puts normal first, whichever member
// was set first.
TEST(StateTest, KeepsTheSetpointsOfNormalAndExternalOnly) {
  State state;
  state.SetSetpoint(myuplink::Mode::kExternal, 50);
  state.SetSetpoint(myuplink::Mode::kEco, 40);
  state.SetSetpoint(myuplink::Mode::kNormal, 61.5);
  EXPECT_EQ(state.Setpoint(myuplink::Mode::kNormal), 61.5);
  EXPECT_EQ(state.Setpoint(myuplink::Mode::kExternal), 50);
  EXPECT_EQ(state.Setpoint(myuplink::Mode::kEco), 0);
  JsonWriter w;
  state.WriteJson(w);
  EXPECT_EQ(w.Finish().value_or(""),
            R"({"normal_mode_setpoint":61.5,"external_mode_setpoint":50})");

  // An unknown member such as "x" is skipped, and a member absent from the JSON leaves its field
  // at 0, which means that nothing is remembered.
  State read;
  ASSERT_TRUE(
      read.ReadJson(nlohmann::json::parse(R"({"external_mode_setpoint":45,"x":1})")).has_value());
  EXPECT_EQ(read.Setpoint(myuplink::Mode::kNormal), 0);
  EXPECT_EQ(read.Setpoint(myuplink::Mode::kExternal), 45);
}

}  // namespace
}  // namespace kelvo::internal::kelvo
