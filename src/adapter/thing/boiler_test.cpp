/*
 * Checks a boiler's services, routes and reporting tasks against a heater with fixed readings.
 * Config turns a Parts value into a BoilerConfig, and BoilerFactory does the same when the adapter
 * creates a thing. The first test calls NewBoiler directly; the other two need MakeAdapter first,
 * because RouteBoiler and TaskBoiler work on an adapter.
 */
#include "adapter/thing/boiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/state.h"
#include "adapter/test_doubles.h"
#include "bus/address.h"
#include "testutil/temp_dir.h"

namespace kelvo::adapter::thing {
namespace {

using fakes::RecordingPublisher;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

namespace waterheater = service::waterheater;
namespace numericsensor = service::numericsensor;
namespace numericmeter = service::numericmeter;

// A heater that always reads the same values.
class FixedHeater : public waterheater::Controller,
                    public numericsensor::Reporter,
                    public numericmeter::Reporter,
                    public Connector {
 public:
  // Accepts the mode and stores nothing, so the mode report stays "eco" whatever was set.
  Status SetWaterHeaterMode(std::string_view) override { return Ok(); }
  Status SetWaterHeaterSetpoint(std::string_view, double, std::string_view) override {
    return Ok();
  }
  Result<std::string> WaterHeaterModeReport() override { return std::string("eco"); }
  // Ignores the requested type: the answer is 55 C for whichever setpoint is asked for.
  Result<waterheater::SetpointValue> WaterHeaterSetpointReport(std::string_view) override {
    return waterheater::SetpointValue{55, "C"};
  }
  Result<std::string> WaterHeaterStateReport() override { return std::string("idle"); }
  Result<double> NumericSensorReport(std::string_view) override { return 48.5; }
  // "W" gives 2000 and other units give 12.5, so the "kWh" of Config reads 12.5.
  Result<double> MeterReport(std::string_view unit) override { return unit == "W" ? 2000 : 12.5; }
  records::ConnectivityDetails Connectivity() override {
    return {std::string(records::kConnectionStatusUp), std::nullopt, "", ""};
  }
  records::PingDetails Ping() override { return {std::string(records::kPingResultSuccess), {}}; }
};

// Which of the optional services a boiler gets.
struct Parts {
  std::string sensor_name;  // empty: no sensor configuration
  bool meter = false;
};

// One heater object plays every role: connector of the thing, controller of the water heater and
// reporter for the sensor and the meter. The address goes into the inclusion report and into each
// description, so the two agree.
BoilerConfig Config(const std::string& address, const Parts& parts,
                    std::shared_ptr<FixedHeater> heater) {
  BoilerConfig config;
  config.thing.connector = heater;
  config.thing.inclusion_report = std::make_shared<records::ThingInclusionReport>();
  config.thing.inclusion_report->address = address;
  config.water_heater = {
      waterheater::Description("kelvo", "1", address, std::vector<std::string>{"ch_0"},
                               {"eco", "normal"}, {"normal"}, {"heat", "idle"}, std::nullopt,
                               std::nullopt, 1),
      heater,
      std::nullopt,
  };
  // Passes on whatever nonempty name it is given, so a test can hand NewBoiler a sensor that it
  // has to leave out.
  if (!parts.sensor_name.empty()) {
    config.sensor_wat_temp = numericsensor::NumericSensorConfig{
        numericsensor::Description("kelvo", "1", parts.sensor_name, address, {"ch_0"}, {"C"}),
        heater};
  }
  // The two units, "W" and "kWh", are why the task test expects two meter reports from one run.
  if (parts.meter) {
    config.meter_elec = numericmeter::NumericMeterConfig{
        numericmeter::Description("meter_elec", "kelvo", "1", address, {"ch_0"}, {"W", "kWh"}, {},
                                  {}, false),
        heater};
  }
  return config;
}

// Makes boilers of the given parts for the adapter.
class BoilerFactory : public ThingFactory {
 public:
  explicit BoilerFactory(Parts parts) : parts_(std::move(parts)) {}
  Result<std::shared_ptr<Thing>> Create(Adapter&, std::shared_ptr<Publisher> publisher,
                                        std::shared_ptr<ThingState> state) override {
    // Copied out before state is moved. The arguments of NewBoiler are evaluated in no fixed
    // order, so calling state->Address() inside that call could meet a pointer that was already
    // emptied.
    std::string address = state->Address();
    return NewBoiler(std::move(publisher), std::move(state),
                     Config(address, parts_, std::make_shared<FixedHeater>()));
  }

 private:
  Parts parts_;
};

std::vector<std::string> Names(const std::vector<records::Service>& services) {
  std::vector<std::string> names;
  for (const auto& s : services) names.push_back(s.name);
  return names;
}

class BoilerTest : public ::testing::Test {
 protected:
  // An initialized adapter with one boiler made of `parts` at address "1".
  void MakeAdapter(Parts parts) {
    auto state = NewState(dir_.Path());
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    adapter_ = NewAdapter(publisher_, std::make_shared<BoilerFactory>(std::move(parts)), *state,
                          "kelvo", "1");
    ASSERT_TRUE(adapter_->InitializeThings().has_value());
    ASSERT_TRUE(adapter_->CreateThing({"D1", std::nullopt, ""}).has_value());
    // Drops what was published while the thing was set up, so a test later sees just the messages
    // it caused.
    publisher_->Take();
  }

  // Declared first and so destroyed last: the directory given to NewState outlives the fixture's
  // adapter_ pointer.
  testutil::TempDir dir_;
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(BoilerTest, ServicesFollowTheConfigurationInKindOrder) {
  // The second case has a sensor configuration under a name other than kSensorWatTemp, and so
  // expects the same result as having none.
  const struct {
    std::string name;
    Parts parts;
    std::vector<std::string> services;
  } cases[] = {
      {"water heater only", {}, {"water_heater"}},
      {"sensor of another name", {"sensor_roomtemp", false}, {"water_heater"}},
      {"meter without sensor", {"", true}, {"water_heater", "meter_elec"}},
      {"all three", {"sensor_wattemp", true}, {"water_heater", "sensor_wattemp", "meter_elec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without a state; the address "3" reaches the boiler through Config alone.
    auto thing =
        NewBoiler(publisher_, nullptr, Config("3", c.parts, std::make_shared<FixedHeater>()));

    ASSERT_TRUE(thing->InclusionReport()->services.has_value());
    // The same order is checked twice, in the report that describes the thing and in its live
    // service objects, since the two could drift apart.
    EXPECT_EQ(Names(*thing->InclusionReport()->services), c.services);
    std::vector<std::string> live;
    for (const auto& s : thing->Services("")) live.push_back(s->Name());
    EXPECT_EQ(live, c.services);
    // Each service is found by its own topic.
    for (const auto& name : c.services) {
      // Ends in the address given to Config, "3", while the "ad:1" before the service name belongs
      // to the adapter.
      auto found = thing->ServiceByTopic("pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:" + name + "/ad:3");
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(found->Name(), name);
    }
  }
}

// Makes a command for the boiler of MakeAdapter, whose address "1" ends the topic. The message
// address is parsed from that same topic, and the service name stands both there and in the
// payload.
bus::Message Command(const std::string& service, const std::string& type) {
  bus::Message m;
  m.topic = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:" + service + "/ad:1";
  auto addr = bus::NewAddressFromString(m.topic);
  if (addr) m.addr = *addr;
  m.payload = std::make_shared<bus::VexaMessage>(bus::NewMessage(type, service, "null", {}));
  return m;
}

TEST_F(BoilerTest, RoutesComeWaterHeaterSensorMeter) {
  MakeAdapter({"sensor_wattemp", true});
  auto routes = RouteBoiler(adapter_);
  // Listed in the expected route order, as the position is what the test compares: five water
  // heater commands, one for the sensor and four for the meter, ten in all.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"water_heater", "cmd.mode.set"},           {"water_heater", "cmd.setpoint.set"},
      {"water_heater", "cmd.mode.get_report"},    {"water_heater", "cmd.setpoint.get_report"},
      {"water_heater", "cmd.state.get_report"},   {"sensor_wattemp", "cmd.sensor.get_report"},
      {"meter_elec", "cmd.meter.get_report"},     {"meter_elec", "cmd.meter_export.get_report"},
      {"meter_elec", "cmd.meter_ext.get_report"}, {"meter_elec", "cmd.meter.reset"},
  };
  // Has to stop the test on a mismatch, since the loops pair routes and commands by index.
  ASSERT_EQ(routes.size(), commands.size());
  // Route i takes command i and no other.
  for (size_t i = 0; i < routes.size(); ++i) {
    for (size_t j = 0; j < commands.size(); ++j) {
      auto m = Command(commands[j].first, commands[j].second);
      // Votes on all 100 pairs, of which the ten with equal indexes must pass. Route 0, for
      // example, takes "cmd.mode.set" and must refuse the other nine commands.
      EXPECT_EQ(routes[i].Vote(m), i == j) << "route " << i << ", " << commands[j].second;
    }
  }
}

TEST_F(BoilerTest, TasksReportEveryKindOnlyWhileTheVotersAgree) {
  MakeAdapter({"sensor_wattemp", true});
  bool agree = false;
  // Captures agree by reference, so setting the flag later changes the vote of the three tasks
  // without building them again.
  auto voter = std::make_shared<task::VoterFn>([&] { return agree; });

  auto tasks = TaskBoiler(adapter_, 30s, {voter});

  ASSERT_EQ(tasks.size(), 3u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.duration, 30s);
    EXPECT_FALSE(t.Vote());
  }
  agree = true;
  std::vector<std::vector<std::string>> reported;
  for (const auto& t : tasks) {
    ASSERT_TRUE(t.Vote());
    // Called directly, with no task manager or waiting. Take then empties the recorder, so each
    // entry of reported holds the messages of a single task.
    t.handler();
    std::vector<std::string> types;
    for (const auto& p : publisher_->Take()) types.push_back(p.message.type);
    reported.push_back(types);
  }
  // ElementsAre also fixes the order of the messages: mode, setpoint, state.
  EXPECT_THAT(reported[0],
              ElementsAre("evt.mode.report", "evt.setpoint.report", "evt.state.report"));
  EXPECT_THAT(reported[1], ElementsAre("evt.sensor.report"));
  EXPECT_THAT(reported[2], ElementsAre("evt.meter.report", "evt.meter.report"));
}

}  // namespace
}  // namespace kelvo::adapter::thing
