/*
 * Tests a service that reads a numeric sensor in one of its supported units and publishes the
 * reading, from direct calls up to a run through a real broker. A fake sensor supplies the
 * readings, a recording publisher collects the reports and a fake clock moves time by hand, so
 * reporting periods pass without waiting. The first group calls the service itself and checks
 * descriptions, unit matching, errors and pacing. The second builds an adapter with one thing and
 * drives the same service through the command handler, the route vote and the periodic task. The
 * last sends commands over the bus and reads the events that come back.
 */
#include "adapter/service/numericsensor/numericsensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/service.h"
#include "adapter/service/test_support.h"
#include "adapter/test_doubles.h"
#include "testutil/log_capture.h"

namespace kelvo::adapter::service::numericsensor {
namespace {

using namespace std::chrono_literals;
using fakes::RecordingPublisher;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Command;
using testsupport::ErrorText;

// A sensor whose readings the test sets; remembers the units it was asked.
class FakeSensor : public Reporter {
 public:
  void SetValue(double value) {
    // The lock is needed because the concurrency test has eight threads reading this sensor
    // through one service.
    std::lock_guard lock(mu_);
    value_ = value;
  }
  // While set, the reading of `unit` (as asked) fails with this text.
  void FailFor(std::string unit, std::string error) {
    std::lock_guard lock(mu_);
    failing_unit_ = std::move(unit);
    failure_ = std::move(error);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    // The exchange hands out the list and leaves an empty one, so each call returns the units
    // asked since the call before.
    return std::exchange(asked_, {});
  }

  Result<double> NumericSensorReport(std::string_view unit) override {
    std::lock_guard lock(mu_);
    // The unit is noted before the failure check, so a failed reading also counts as asked. The
    // copy is needed because the argument is only a view.
    asked_.emplace_back(unit);
    // The comparison is exact on letter case: after FailFor("C", ...) a reading asked as "c" still
    // succeeds.
    if (failing_unit_ == unit) return Fail(failure_);
    return value_;
  }

 private:
  std::mutex mu_;
  // One value serves whatever unit is asked, so "C" and "F" both read 21.5 until SetValue is
  // called, and a change affects both.
  double value_ = 21.5;
  std::string failing_unit_;
  std::string failure_;
  std::vector<std::string> asked_;
};

// The "unit" property of each published report, in order.
std::vector<std::string> Units(const std::vector<RecordingPublisher::Published>& published) {
  std::vector<std::string> units;
  for (const auto& p : published) {
    units.push_back(p.message.properties ? p.message.properties->at("unit") : "<none>");
  }
  return units;
}

TEST(DescriptionTest, DescribesTheServiceWithItsUnitsAndInterfaces) {
  // The address is put together from the arguments: adapter "kelvo" at "1", then the service name
  // and the thing address "7". Comparing the whole JSON text also pins the order of the fields and
  // the order of the three interfaces.
  records::Service spec = Description("kelvo", "1", "sensor_wattemp", "7", {"ch_0"}, {"C"});
  EXPECT_EQ(
      spec.SerializeToJson().value(),
      R"({"name":"sensor_wattemp","alias":"","address":"/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:7",)"
      R"("enabled":true,"groups":["ch_0"],"props":{"sup_units":["C"]},"tags":null,"prop_set_ref":"",)"
      R"("interfaces":[{"intf_t":"in","msg_t":"cmd.sensor.get_report","val_t":"string","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.sensor.report","val_t":"float","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.error.report","val_t":"string","ver":"1"}]})");
  // Without groups the record says null, as a never-set list.
  EXPECT_EQ(Description("kelvo", "1", "sensor_wattemp", "7", {}, {"C"}).groups, std::nullopt);
}

TEST(NewServiceTest, CompletesADescriptionBuiltElsewhere) {
  records::Service spec;
  spec.name = "sensor_wattemp";
  spec.address = "/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:1";
  records::Interface own{"out", "evt.sensor.other", "float", "1"};
  // One of the required interfaces is already present. The result must keep both given entries in
  // front and append just the two that are missing, giving four entries and no second
  // "evt.sensor.report".
  spec.interfaces = {own, {"out", "evt.sensor.report", "float", "1"}};
  auto service = NewService(std::make_shared<RecordingPublisher>(), {spec, nullptr});

  EXPECT_EQ(service->Name(), "sensor_wattemp");
  EXPECT_EQ(service->Topic(), spec.address);
  EXPECT_THAT(*service->Description().interfaces,
              ElementsAre(own, records::Interface{"out", "evt.sensor.report", "float", "1"},
                          records::Interface{"in", "cmd.sensor.get_report", "string", "1"},
                          records::Interface{"out", "evt.error.report", "string", "1"}));
  // Without units nothing is supported.
  auto sent = service->SendSensorReport("C", true);
  // The reporter in this config is null, so the unit has to be refused before a reading is tried.
  // Forcing the report does not get around that check.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "sensor_wattemp: unit is unsupported: C");
}

class SensorServiceTest : public ::testing::Test {
 protected:
  // Leaving out the strategy passes nullopt, which selects the service's default pacing. The
  // service shares the fixture's sensor, publisher and clock, so a test can change them after the
  // service is made.
  std::shared_ptr<Service> Make(std::vector<std::string> units,
                                std::optional<cache::ReportingStrategy> strategy = std::nullopt) {
    NumericSensorConfig config{Description("kelvo", "1", "sensor_wattemp", "1", {}, units), sensor_,
                               strategy, clock_};
    return NewService(publisher_, std::move(config));
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<FakeSensor> sensor_ = std::make_shared<FakeSensor>();
};

TEST_F(SensorServiceTest, UnitInAnyCaseIsAskedAsWrittenAndReportedCanonically) {
  auto service = Make({"C"});
  auto sent = service->SendSensorReport("c", false);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  // Two answers are nested here: the result says whether the send failed, and the bool inside says
  // whether a report went out. A successful false means that nothing was due.
  EXPECT_TRUE(*sent);
  // The sensor gets the caller's spelling "c", while the published unit and the storage entry
  // below use "C" from the supported list.
  EXPECT_THAT(sensor_->Asked(), ElementsAre("c"));

  auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].channel, "service");
  EXPECT_EQ(published[0].subject, "sensor_wattemp");
  const bus::VexaMessage& report = published[0].message;
  EXPECT_EQ(report.type, "evt.sensor.report");
  EXPECT_EQ(report.service, "sensor_wattemp");
  EXPECT_EQ(report.value_type, "float");
  EXPECT_EQ(std::get<double>(report.value), 21.5);
  EXPECT_EQ(report.properties, (bus::Props{{"unit", "C"}}));
  EXPECT_EQ(report.storage, (bus::Storage{"aggregate", "C"}));
}

TEST_F(SensorServiceTest, FailuresNameTheServiceAndPublishNothing) {
  auto service = Make({"C"});

  auto unsupported = service->SendSensorReport("F", true);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Text(), "sensor_wattemp: unit is unsupported: F");
  // An empty list shows that the unit was rejected before the sensor was read.
  EXPECT_THAT(sensor_->Asked(), IsEmpty());

  sensor_->FailFor("C", "controller: no data");
  auto unread = service->SendSensorReport("C", true);
  ASSERT_FALSE(unread.has_value());
  // Each layer puts its own context in front: the service name, then the failed step, then the
  // sensor's own text.
  EXPECT_EQ(unread.error().Text(),
            "sensor_wattemp: failed to retrieve sensor report: controller: no data");
  // Nothing was taken from the publisher earlier in this test, so this covers both failures above.
  EXPECT_THAT(publisher_->Take(), IsEmpty());
}

TEST_F(SensorServiceTest, FailedPublishLeavesTheCacheSoTheValueIsStillDue) {
  auto service = Make({"C"});
  // The send below gets as far as publishing and fails there. Its error names "C" although "c" was
  // asked, so the unit has been matched by then.
  publisher_->FailWith("broker gone");
  auto failed = service->SendSensorReport("c", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "sensor_wattemp: failed to send sensor report for unit C: broker gone");

  publisher_->FailWith(std::nullopt);
  // Neither the clock nor the value has changed since the failed attempt. Had that attempt been
  // recorded as reported, this unforced send would return false, so the cache may be updated only
  // after a successful publish.
  auto sent = service->SendSensorReport("C", false);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_EQ(publisher_->Take().size(), 1u);
}

// A first unforced report at t0 with 21.5, then a second one after `wait`.
struct PacingCase {
  const char* name;
  std::chrono::minutes wait;
  double second_value;
  bool force;
  // Whether the second send publishes. It also fixes the total number of reports: 2 when true, 1
  // when false.
  bool want_sent;
};

class SensorPacingTest : public SensorServiceTest,
                         public ::testing::WithParamInterface<PacingCase> {};

TEST_P(SensorPacingTest, UnchangedValueWaitsForTheDefaultPeriod) {
  auto service = Make({"C"});
  // This send fills the cache that the second one is judged against. It is an ASSERT because the
  // case means nothing without that starting point.
  ASSERT_EQ(service->SendSensorReport("C", false), Result<bool>(true));
  clock_->Advance(GetParam().wait);
  sensor_->SetValue(GetParam().second_value);
  EXPECT_EQ(service->SendSensorReport("C", GetParam().force), Result<bool>(GetParam().want_sent));
  EXPECT_EQ(publisher_->Take().size(), GetParam().want_sent ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SensorPacingTest,
    ::testing::Values(PacingCase{"SameAfter29Minutes", 29min, 21.5, false, false},
                      PacingCase{"SameAfterExactly30Minutes", 30min, 21.5, false, false},
                      PacingCase{"SameAfter31Minutes", 31min, 21.5, false, true},
                      PacingCase{"ChangedAtOnce", 0min, 21.6, false, true},
                      PacingCase{"SameButForced", 0min, 21.5, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SensorServiceTest, ForcedReportRestartsThePeriod) {
  auto service = Make({"C"});
  ASSERT_EQ(service->SendSensorReport("C", false), Result<bool>(true));
  clock_->Advance(20min);
  ASSERT_EQ(service->SendSensorReport("C", true), Result<bool>(true));
  // It is now minute 31, which is past 30 minutes from the first report but only 11 from the
  // forced one at minute 20. The false below shows that the period counts from the forced report.
  clock_->Advance(11min);
  EXPECT_EQ(service->SendSensorReport("C", false), Result<bool>(false));
  // Minute 51 is 31 minutes after the forced report, so the unchanged value is due again.
  clock_->Advance(20min);
  EXPECT_EQ(service->SendSensorReport("C", false), Result<bool>(true));
}

TEST_F(SensorServiceTest, EachUnitIsPacedOnItsOwn) {
  auto service = Make({"C", "F"});
  ASSERT_EQ(service->SendSensorReport("C", false), Result<bool>(true));
  // "F" reads the same 21.5 just after "C" was sent, yet it goes out because it has no earlier
  // report of its own. The "c" below shares the entry of "C" and is held back.
  EXPECT_EQ(service->SendSensorReport("F", false), Result<bool>(true));
  EXPECT_EQ(service->SendSensorReport("c", false), Result<bool>(false));
  EXPECT_THAT(Units(publisher_->Take()), ElementsAre("C", "F"));
}

TEST_F(SensorServiceTest, ConfiguredStrategyReplacesTheDefault) {
  auto service = Make({"C"}, cache::ReportWhenChanged());
  ASSERT_EQ(service->SendSensorReport("C", false), Result<bool>(true));
  // Five hours is far beyond the default 30 minutes, so the false below can only come from the
  // configured strategy.
  clock_->Advance(5h);
  EXPECT_EQ(service->SendSensorReport("C", false), Result<bool>(false));
}

TEST_F(SensorServiceTest, ConcurrentUnforcedSendsOfOneValuePublishItOnce) {
  auto service = Make({"C"});
  // Atomic because all the threads add to it.
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        // In all, 160 calls compete for one due report. Checking the cache, publishing and
        // updating the cache must act as one step, or two threads could both find the value due
        // and send it twice. The fake clock is not advanced, so the period cannot run out in
        // between.
        auto r = service->SendSensorReport("C", false);
        if (r.has_value() && *r) ++sent;
      }
    });
  }
  // Joining comes before the checks so that the counts are final, and before the locals that the
  // threads hold by reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(publisher_->Take().size(), 1u);
}

// Things with a numeric sensor "sensor_wattemp" in "C" and "F" and a plain
// service "sensor_plain".
class SensorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda runs when the adapter creates a thing, with that thing's address. It reads
    // sensor_ through the fixture, so both services of the thing at "1" exist once SetUp is done.
    auto factory = std::make_shared<testsupport::ServicesFactory>(
        [this](std::shared_ptr<Publisher> publisher, const std::string& address) {
          records::Service plain;
          // The "sensor_" prefix is deliberate: the route's vote accepts such names, so the
          // handler itself has to tell this plain service from a numeric sensor.
          plain.name = "sensor_plain";
          plain.address = fmt::format("/rt:dev/rn:kelvo/ad:1/sv:sensor_plain/ad:{}", address);
          return std::vector<std::shared_ptr<adapter::Service>>{
              NewService(
                  publisher,
                  {Description("kelvo", "1", "sensor_wattemp", address, {}, {"C", "F"}), sensor_}),
              adapter::NewService(publisher, plain)};
        });
    adapter_ = testsupport::NewTestAdapter(publisher_, factory, dir_, {"heater"});
    ASSERT_NE(adapter_, nullptr);
    // Drops whatever was published while the adapter and its thing were set up, so that each test
    // counts its own messages alone.
    publisher_->Take();
  }

  testutil::TempDir dir_;
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<FakeSensor> sensor_ = std::make_shared<FakeSensor>();
  // Declared after dir_, so this reference is released before the directory that holds the
  // adapter's state.
  std::shared_ptr<Adapter> adapter_;
};

struct CommandCase {
  const char* name;
  // The service in the topic is kept apart from the one named in the request, so that a case can
  // make the two disagree.
  const char* service_on_topic;
  const char* thing_address;
  bus::VexaMessage request;
  std::vector<std::string> want_units;
  // An empty text means that the handler gave no answer, which is how it signals success; the
  // reports themselves go through the publisher.
  const char* want_error;
};

class SensorGetReportTest : public SensorCommandTest,
                            public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SensorGetReportTest, ReportsTheAskedUnitsOrAnswersWithAnError) {
  const CommandCase& c = GetParam();
  auto handler = HandleCmdSensorGetReport(adapter_);
  // The handler is called directly, without a router, so the route's vote plays no part in these
  // cases.
  auto answer = handler->Handle(Command(c.service_on_topic, c.thing_address, c.request));
  EXPECT_EQ(ErrorText(answer), c.want_error);
  EXPECT_EQ(Units(publisher_->Take()), c.want_units);
}

bus::VexaMessage GetReport(std::string service, std::optional<std::string> unit) {
  // No unit gives a message with a null value, while an empty string stays a string message. The
  // two take different paths into the handler and must mean the same.
  if (!unit) return bus::NewNullMessage("cmd.sensor.get_report", std::move(service));
  return bus::NewStringMessage("cmd.sensor.get_report", std::move(service), *unit);
}

// The error cases fail at different points. Address "9" finds no service, as the only thing is at
// "1". With "sensor_power" the topic leads to "sensor_wattemp", which does not match the request.
// "sensor_plain" matches by name but is no numeric sensor. The integer and "K" reach the right
// service and fail on the unit, the first on its type and the second on the supported list. None
// of them may publish a report.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorGetReportTest,
    ::testing::Values(
        CommandCase{"NullMeansEveryUnit",
                    "sensor_wattemp",
                    "1",
                    GetReport("sensor_wattemp", std::nullopt),
                    {"C", "F"},
                    ""},
        CommandCase{"EmptyMeansEveryUnit",
                    "sensor_wattemp",
                    "1",
                    GetReport("sensor_wattemp", ""),
                    {"C", "F"},
                    ""},
        CommandCase{
            "OneUnitInAnyCase", "sensor_wattemp", "1", GetReport("sensor_wattemp", "f"), {"F"}, ""},
        CommandCase{"UnsupportedUnit",
                    "sensor_wattemp",
                    "1",
                    GetReport("sensor_wattemp", "K"),
                    {},
                    "adapter: failed to send sensor report: sensor_wattemp: unit is unsupported: "
                    "K"},
        CommandCase{"IntegerValue",
                    "sensor_wattemp",
                    "1",
                    bus::NewMessage("cmd.sensor.get_report", "sensor_wattemp", "int", int64_t{5}),
                    {},
                    "adapter: provided unit has an incorrect format: wrong value type. expected "
                    "string, got 5"},
        CommandCase{"OtherSensorNameOnTheTopic",
                    "sensor_wattemp",
                    "1",
                    GetReport("sensor_power", std::nullopt),
                    {},
                    "adapter: incorrect service found under the provided address: 1"},
        CommandCase{"PlainServiceOnTheTopic",
                    "sensor_plain",
                    "1",
                    GetReport("sensor_plain", std::nullopt),
                    {},
                    "adapter: incorrect service found under the provided address: 1"},
        CommandCase{"UnknownThing",
                    "sensor_wattemp",
                    "9",
                    GetReport("sensor_wattemp", std::nullopt),
                    {},
                    "adapter: service not found under the provided address: 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SensorCommandTest, CommandsReportEvenUnchangedValues) {
  auto handler = HandleCmdSensorGetReport(adapter_);
  for (int i = 0; i < 2; ++i) {
    // The value stays the same between the two rounds, so the second report shows that commands
    // are sent as forced. An unforced send would be held back.
    EXPECT_EQ(handler->Handle(Command("sensor_wattemp", "1", GetReport("sensor_wattemp", "C"))),
              std::nullopt);
  }
  EXPECT_THAT(Units(publisher_->Take()), ElementsAre("C", "C"));
}

TEST_F(SensorCommandTest, RouteTakesGetReportsOfEverySensorService) {
  auto routes = RouteService(adapter_);
  ASSERT_EQ(routes.size(), 1u);
  struct VoteCase {
    const char* service;
    const char* type;
    bool want;
  };
  // The false cases pin how strictly both parts are matched: the message type must be equal, not
  // merely begin alike, and "sensor_" must stand at the start of the name, so "xsensor_" fails.
  // "sensor_other" passes although no such service exists, as the vote does not look services up.
  for (const VoteCase& v : {VoteCase{"sensor_wattemp", "cmd.sensor.get_report", true},
                            VoteCase{"sensor_other", "cmd.sensor.get_report", true},
                            VoteCase{"meter_elec", "cmd.sensor.get_report", false},
                            VoteCase{"sensor_wattemp", "cmd.sensor.get_reports", false},
                            VoteCase{"xsensor_", "cmd.sensor.get_report", false}}) {
    // The topic does not take part in the vote.
    auto message = Command("other", "9", bus::NewNullMessage(v.type, v.service));
    EXPECT_EQ(routes[0].Vote(message), v.want) << v.service << " " << v.type;
  }
}

TEST_F(SensorCommandTest, PeriodicRunsPublishUnchangedValuesOnce) {
  task::Task task = TaskReporting(adapter_, 1min);
  EXPECT_EQ(task.duration, 1min);
  // The handler is called by hand, so the one-minute duration is checked only as a setting and no
  // time is spent waiting.
  task.handler();
  EXPECT_THAT(Units(publisher_->Take()), ElementsAre("C", "F"));
  // Periodic runs are unforced, unlike commands, so the unchanged values stay within the pacing
  // and nothing goes out.
  task.handler();
  EXPECT_THAT(publisher_->Take(), IsEmpty());
  // The fake gives the same value for every unit, so this one change makes both "C" and "F" due.
  sensor_->SetValue(30);
  task.handler();
  EXPECT_THAT(Units(publisher_->Take()), ElementsAre("C", "F"));
}

TEST_F(SensorCommandTest, PeriodicRunLogsAFailedUnitAndGoesOn) {
  // The capture is created before the run so that it is in place when the failure is logged.
  testutil::LogCapture logs;
  sensor_->FailFor("C", "controller: no data");
  TaskReporting(adapter_, 1min).handler();
  // "C" comes first in the supported units, so a report for "F" shows that the run continued after
  // the failure.
  EXPECT_THAT(Units(publisher_->Take()), ElementsAre("F"));
  auto entries = logs.Entries();
  ASSERT_EQ(logs.CountExact("adapter: failed to send sensor report for unit: C"), 1);
  bool error_field = false;
  for (const auto& entry : entries) {
    if (entry.message != "adapter: failed to send sensor report for unit: C") continue;
    EXPECT_EQ(entry.level, log::Level::kError);
    for (const auto& field : entry.fields) {
      // The cause is carried in a separate "error" field, not in the message text. The flag
      // collects over all fields, since their order does not matter.
      error_field |=
          field.key == "error" &&
          field.value == "sensor_wattemp: failed to retrieve sensor report: controller: no data";
    }
  }
  EXPECT_TRUE(error_field);
}

TEST(SensorTaskVoteTest, RunsOnlyWhileTheCallersVotersAgreeAndTheAdapterIsInitialized) {
  testutil::TempDir dir;
  auto state = NewState(dir.Path());
  ASSERT_TRUE(state.has_value());
  // Built directly because NewTestAdapter initializes the adapter before returning it, and the
  // first vote below needs one that is not initialized yet.
  auto adapter = NewAdapter(std::make_shared<RecordingPublisher>(),
                            std::make_shared<fakes::TestFactory>(), *state, "kelvo", "1");
  // Shared with the voter, which captures the pointer by value, so the flag lives as long as the
  // voter does and can still be switched from here.
  auto connected = std::make_shared<std::atomic<bool>>(true);
  task::Task task = TaskReporting(
      adapter, 1min, {std::make_shared<task::VoterFn>([connected] { return connected->load(); })});

  // The caller's voter already agrees at this point, so the refusal comes from the adapter's state
  // alone.
  EXPECT_FALSE(task.Vote());  // not initialized yet
  ASSERT_TRUE(adapter->InitializeThings().has_value());
  EXPECT_TRUE(task.Vote());
  *connected = false;
  EXPECT_FALSE(task.Vote());
}

class SensorBrokerTest : public testsupport::BrokerRouteTest {};

TEST_F(SensorBrokerTest, GetReportCommandIsAnsweredWithReportsOrAnErrorReport) {
  auto sensor = std::make_shared<FakeSensor>();
  auto factory = std::make_shared<testsupport::ServicesFactory>(
      [sensor](std::shared_ptr<Publisher> publisher, const std::string& address) {
        return std::vector<std::shared_ptr<adapter::Service>>{NewService(
            publisher,
            {Description("kelvo", "1", "sensor_wattemp", address, {"ch_0"}, {"C"}), sensor})};
      });
  // The transport itself is the sink here, not a recording publisher, so reports travel through
  // the broker and come back through Next().
  auto adapter = testsupport::NewTestAdapter(transport_, factory, dir_, {"heater"});
  ASSERT_NE(adapter, nullptr);
  StartRouter(RouteService(adapter));

  const std::string topic = testsupport::CommandTopic("sensor_wattemp", "1");
  Send(topic, bus::NewStringMessage("cmd.sensor.get_report", "sensor_wattemp", "c"));
  auto report = Next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->topic, testsupport::EventTopic("sensor_wattemp", "1"));
  EXPECT_EQ(report->message.type, "evt.sensor.report");
  EXPECT_EQ(report->message.service, "sensor_wattemp");
  EXPECT_EQ(report->message.value, bus::Value(21.5));
  EXPECT_EQ(report->message.properties, (bus::Props{{"unit", "C"}}));
  EXPECT_EQ(report->message.storage, (bus::Storage{"aggregate", "C"}));

  auto request =
      Send(topic, bus::NewMessage("cmd.sensor.get_report", "sensor_wattemp", "int", int64_t{1}));
  // The error report goes out on the service's event topic, like an ordinary report. Its
  // correlation id equals the uid of the request, which is how a sender can tell which command
  // failed.
  auto error = Next();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->topic, testsupport::EventTopic("sensor_wattemp", "1"));
  EXPECT_EQ(error->message.type, "evt.error.report");
  EXPECT_EQ(error->message.correlation_id, request.uid);
  ASSERT_TRUE(error->message.properties.has_value());
  EXPECT_EQ(error->message.properties->at("msg"),
            "adapter: provided unit has an incorrect format: wrong value type. expected string, "
            "got 1");

  // A reading that cannot be written on the bus is refused by the transport.
  sensor->SetValue(std::numeric_limits<double>::infinity());
  // A null value asks for every supported unit, here just "C", whose reading is now infinite. The
  // unit and the reading are accepted and the failure arises on publishing, so the expected text
  // stacks the prefixes of the handler, the service and the adapter. Only the start is compared,
  // which leaves the final reason open.
  Send(topic, bus::NewNullMessage("cmd.sensor.get_report", "sensor_wattemp"));
  auto refused = Next();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message.type, "evt.error.report");
  ASSERT_TRUE(refused->message.properties.has_value());
  EXPECT_THAT(refused->message.properties->at("msg"),
              ::testing::StartsWith("adapter: failed to send sensor report: sensor_wattemp: failed "
                                    "to send sensor report for unit C: adapter: failed to publish "
                                    "a service report: "));
}

}  // namespace
}  // namespace kelvo::adapter::service::numericsensor
