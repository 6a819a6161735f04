/*
 * Checks the numeric meter service at three depths: the service called directly, its commands
 * handed to the routes of an adapter, and the same commands sent through a router over a message
 * transport. The values come from two meter doubles that note what they were asked, and most tests
 * read what went out from a recording publisher. Asked() and Take() both empty what they return,
 * so a check covers only what happened since the previous one. Direct service tests pace reports
 * with a fake clock, while the route and task tests run on the default clock.
 */
#include "adapter/service/numericmeter/numericmeter.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapter/service.h"
#include "adapter/service/test_support.h"
#include "adapter/test_doubles.h"
#include "testutil/log_capture.h"

namespace kelvo::adapter::service::numericmeter {
namespace {

using namespace std::chrono_literals;
using fakes::RecordingPublisher;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Command;
using testsupport::ErrorText;

// A meter with only the plain report. Remembers what it was asked, as
// "report:<unit>", "export:<unit>", "extended:<name>,<name>" or "reset".
class PlainMeter : public Reporter {
 public:
  // One number answers every unit, plain and exported alike, so changing it makes all units of
  // this meter differ from their last report at once.
  void SetValue(double value) {
    std::lock_guard lock(mu_);
    value_ = value;
  }
  // While set, every call fails with this text.
  void FailWith(std::optional<std::string> error) {
    // Passing std::nullopt makes the calls succeed again. The value is left alone, so a meter that
    // recovers reads as it did before.
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }
  // Hands over the calls noted so far and leaves the list empty, so a second call in a row returns
  // nothing unless the meter was asked in between.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }

  // Puts the unit into the note exactly as it arrived, which lets a test tell "KWH" from "kWh".
  Result<double> MeterReport(std::string_view unit) override {
    return Read(fmt::format("report:{}", unit));
  }

 protected:
  // Shared by the plain and the export report. The call is noted before the failure is looked at,
  // so a failing read still shows up in Asked() and an empty list proves that the meter was never
  // reached.
  Result<double> Read(std::string call) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(call));
    if (failure_) return Fail(*failure_);
    return value_;
  }

  // Guards the three fields below and also the extended values of FullMeter. It is not recursive,
  // so a method that already holds it must not call Read().
  std::mutex mu_;
  double value_ = 1.5;
  std::optional<std::string> failure_;
  std::vector<std::string> asked_;
};

// A meter with every optional capability.
class FullMeter : public PlainMeter,
                  public ExportReporter,
                  public ExtendedReporter,
                  public ResettableReporter {
 public:
  // Replaces the whole map rather than merging, so a name left out here reads as 0 from then on.
  void SetExtended(ExtendedValues values) {
    std::lock_guard lock(mu_);
    extended_ = std::move(values);
  }

  Result<double> MeterExportReport(std::string_view unit) override {
    return Read(fmt::format("export:{}", unit));
  }

  // Takes the lock and repeats the failure check itself instead of going through Read(), because
  // the result is a map and not a single number. The names are joined as they arrive, so {"e1",
  // "p1"} is noted as "extended:e1,p1".
  Result<ExtendedValues> MeterExtendedReport(const std::vector<std::string>& names) override {
    std::lock_guard lock(mu_);
    asked_.push_back(fmt::format("extended:{}", fmt::join(names, ",")));
    if (failure_) return Fail(*failure_);
    ExtendedValues out;
    // operator[] adds a missing name with the value 0, so the double answers any name at all. The
    // test that uses "kWh" as an extended value depends on this.
    for (const auto& name : names) out[name] = extended_[name];
    return out;
  }

  // Only notes the call and leaves every value as it is, so after a reset the next reading equals
  // the one before it.
  Status MeterReset() override {
    std::lock_guard lock(mu_);
    asked_.push_back("reset");
    if (failure_) return Fail(*failure_);
    return Ok();
  }

 private:
  ExtendedValues extended_{{"e1", 10}, {"p1", 20}, {"q1", 30}};
};

// Each published message as "<type>:<unit>" or, for a float map,
// "<type>:<name>,<name>".
std::vector<std::string> Published(const std::vector<RecordingPublisher::Published>& published) {
  // Flattens messages to short strings so that a test can compare type, unit and order in one go.
  // The numbers themselves are dropped, so tests that care about values look at the message
  // directly.
  std::vector<std::string> out;
  for (const auto& p : published) {
    if (const auto* values = std::get_if<bus::FloatMap>(&p.message.value)) {
      std::vector<std::string> names;
      for (const auto& [name, value] : *values) names.push_back(name);
      out.push_back(fmt::format("{}:{}", p.message.type, fmt::join(names, ",")));
    } else {
      // A message without properties gives nothing after the colon. One that has properties must
      // carry "unit", since at() does not tolerate a missing key.
      out.push_back(fmt::format("{}:{}", p.message.type,
                                p.message.properties ? p.message.properties->at("unit") : ""));
    }
  }
  return out;
}

// Turns each interface into "<direction> <message type> <value type>", in declared order, such as
// "in cmd.meter.reset null". The version is not part of the text, so comparisons made with this
// helper do not cover it.
std::vector<std::string> MessageTypes(const records::Service& spec) {
  std::vector<std::string> types;
  // value_or() returns a copy that the loop keeps alive until it ends. A description without
  // interfaces gives an empty list instead of an error.
  for (const auto& i : spec.interfaces.value_or(std::vector<records::Interface>{})) {
    types.push_back(i.type + " " + i.msg_type + " " + i.value_type);
  }
  return types;
}

// Compares the serialized text as a whole, so the order of keys, the null tags and the absence of
// "sup_export_units" and "sup_extended_vals" all count. An empty list written out as [] would fail
// here.
TEST(DescriptionTest, PlainMeterLeavesOutTheEmptyLists) {
  records::Service spec =
      Description("meter_elec", "kelvo", "1", "3", {"ch_0"}, {"W", "kWh"}, {}, {}, false);
  EXPECT_EQ(
      spec.SerializeToJson().value(),
      R"({"name":"meter_elec","alias":"","address":"/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:3",)"
      R"("enabled":true,"groups":["ch_0"],"props":{"is_virtual":false,"sup_units":["W","kWh"]},)"
      R"("tags":null,"prop_set_ref":"",)"
      R"("interfaces":[{"intf_t":"in","msg_t":"cmd.meter.get_report","val_t":"string","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.meter.report","val_t":"float","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.error.report","val_t":"string","ver":"1"}]})");
}

// Parses the properties before comparing them, so the order of keys does not matter here, unlike
// in the test above.
TEST(DescriptionTest, ExportAndExtendedListsAreDeclaredWhenGiven) {
  records::Service spec =
      Description("meter_elec", "kelvo", "1", "3", {}, {"W"}, {"kWh"}, {"e1", "p1"}, true);
  auto props = nlohmann::json::parse(spec.SerializeToJson().value())["props"];
  EXPECT_EQ(props, nlohmann::json::parse(R"({"is_virtual":true,"sup_export_units":["kWh"],)"
                                         R"("sup_extended_vals":["e1","p1"],"sup_units":["W"]})"));
  // The lists alone add no interfaces: the count stays at the three basic ones, because the
  // description does not know the reporter. NewService adds the rest.
  EXPECT_EQ(spec.interfaces->size(), 3u);
}

// One combination of reporter and lists, with the capabilities and the full interface list
// expected from it. `full_reporter` picks FullMeter over PlainMeter.
struct CapabilityCase {
  const char* name;
  bool full_reporter;
  std::vector<std::string> export_units;
  std::vector<std::string> extended_values;
  bool want_export;
  bool want_extended;
  bool want_reset;
  std::vector<std::string> want_interfaces;
};

class MeterCapabilityTest : public ::testing::TestWithParam<CapabilityCase> {};

// Export and extended reports need two things at once, a reporter with the matching interface and
// a list that is not empty, while reset depends on the reporter alone. The cases cover each half
// missing and then both present.
TEST_P(MeterCapabilityTest, DeclaresWhatTheReporterAndTheListsSupport) {
  const CapabilityCase& c = GetParam();
  std::shared_ptr<Reporter> reporter;
  if (c.full_reporter) {
    reporter = std::make_shared<FullMeter>();
  } else {
    reporter = std::make_shared<PlainMeter>();
  }
  // The strategy and the clock keep their defaults, as nothing is sent in this test.
  auto service = NewService(std::make_shared<RecordingPublisher>(),
                            {Description("meter_elec", "kelvo", "1", "1", {}, {"W"}, c.export_units,
                                         c.extended_values, false),
                             reporter});
  EXPECT_EQ(service->SupportsExportReport(), c.want_export);
  EXPECT_EQ(service->SupportsExtendedReport(), c.want_extended);
  EXPECT_EQ(service->SupportsMeterReset(), c.want_reset);
  // The comparison is ordered: the basic interfaces come first, then export, extended and reset.
  EXPECT_EQ(MessageTypes(service->Description()), c.want_interfaces);
}

// The interfaces expected of every meter, whatever its reporter can do. They are also the start of
// each longer list built by With().
const std::vector<std::string> kRequired{
    "in cmd.meter.get_report string", "out evt.meter.report float", "out evt.error.report string"};

// Appends to a copy, so the shared list stays as it is for the other cases.
std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> all = kRequired;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The plain reporter is given both lists and still gains nothing, and the full reporter without
// lists gains only reset. The function at the end makes each case's name part of the test name, so
// names must be unique and made of characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeterCapabilityTest,
    ::testing::Values(
        CapabilityCase{
            "PlainReporterWithLists", false, {"kWh"}, {"e1"}, false, false, false, kRequired},
        CapabilityCase{"FullReporterWithoutLists",
                       true,
                       {},
                       {},
                       false,
                       false,
                       true,
                       With({"in cmd.meter.reset null"})},
        CapabilityCase{
            "FullReporterWithLists",
            true,
            {"kWh"},
            {"e1"},
            true,
            true,
            true,
            With({"in cmd.meter_export.get_report string", "out evt.meter_export.report float",
                  "in cmd.meter_ext.get_report str_array", "out evt.meter_ext.report float_map",
                  "in cmd.meter.reset null"})}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test its own clock, publisher and pair of meters. Only the meter passed to Make() is
// ever asked, so the other one's list stays empty.
class MeterServiceTest : public ::testing::Test {
 protected:
  // Units are fixed to W and kWh, and the missing strategy selects the default of 30 minutes. That
  // period is measured on clock_, so time passes for the service only when a test advances it.
  std::shared_ptr<Service> Make(std::shared_ptr<Reporter> reporter,
                                std::vector<std::string> export_units = {},
                                std::vector<std::string> extended_values = {},
                                bool is_virtual = false) {
    return NewService(publisher_,
                      {Description("meter_elec", "kelvo", "1", "1", {}, {"W", "kWh"},
                                   std::move(export_units), std::move(extended_values), is_virtual),
                       std::move(reporter), std::nullopt, clock_});
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<PlainMeter> plain_ = std::make_shared<PlainMeter>();
  std::shared_ptr<FullMeter> full_ = std::make_shared<FullMeter>();
};

// Two spellings of one unit are followed: the reporter gets "KWH" as requested, while the
// properties and the storage of the message carry "kWh" from the supported list. Mixing them up
// would split one unit into several series for whoever reads the reports.
TEST_F(MeterServiceTest, UnitInCapitalsIsAskedAsWrittenAndReportedCanonically) {
  auto service = Make(plain_);
  ASSERT_EQ(service->SendMeterReport("KWH", true), Result<bool>(true));
  EXPECT_THAT(plain_->Asked(), ElementsAre("report:KWH"));
  auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].subject, "meter_elec");
  const bus::VexaMessage& report = published[0].message;
  EXPECT_EQ(report.type, "evt.meter.report");
  EXPECT_EQ(report.value_type, "float");
  EXPECT_EQ(report.value, bus::Value(1.5));
  EXPECT_EQ(report.properties, (bus::Props{{"unit", "kWh"}, {"is_virtual", "false"}}));
  EXPECT_EQ(report.storage, (bus::Storage{"aggregate", "kWh"}));
}

// Sent without force and still published, because nothing has been recorded for this unit yet. The
// virtual flag of the description travels as the text "true" in the message properties.
TEST_F(MeterServiceTest, ExportReportOfAVirtualMeter) {
  auto service = Make(full_, {"kWh"}, {}, true);
  ASSERT_EQ(service->SendMeterExportReport("kwh", false), Result<bool>(true));
  EXPECT_THAT(full_->Asked(), ElementsAre("export:kwh"));
  auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 1u);
  const bus::VexaMessage& report = published[0].message;
  EXPECT_EQ(report.type, "evt.meter_export.report");
  EXPECT_EQ(report.value_type, "float");
  EXPECT_EQ(report.properties, (bus::Props{{"unit", "kWh"}, {"is_virtual", "true"}}));
  EXPECT_EQ(report.storage, (bus::Storage{"aggregate", "kWh"}));
}

// Follows one cache through four sends: a first one, one with a single changed value, one too
// early and one after the period.
TEST_F(MeterServiceTest, ExtendedReportPublishesTheWholeMapWhenOneValueChanged) {
  auto service = Make(full_, {}, {"e1", "p1", "q1"});
  // The names are given in mixed case on purpose. Unlike a plain unit, they reach the reporter in
  // canonical form, as the next check shows.
  ASSERT_EQ(service->SendMeterExtendedReport({"E1", "p1", "Q1"}, false), Result<bool>(true));
  EXPECT_THAT(full_->Asked(), ElementsAre("extended:e1,p1,q1"));
  auto first = publisher_->Take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].message.type, "evt.meter_ext.report");
  EXPECT_EQ(first[0].message.value_type, "float_map");
  EXPECT_EQ(first[0].message.value, bus::Value(bus::FloatMap{{"e1", 10}, {"p1", 20}, {"q1", 30}}));
  EXPECT_EQ(first[0].message.properties, std::nullopt);
  EXPECT_EQ(first[0].message.storage, (bus::Storage{"split", ""}));

  // Only p1 moves, from 20 to 21. One due value is enough to publish, and the message then carries
  // all three, including the two that did not change.
  full_->SetExtended({{"e1", 10}, {"p1", 21}, {"q1", 30}});
  ASSERT_EQ(service->SendMeterExtendedReport({"e1", "p1", "q1"}, false), Result<bool>(true));
  auto second = publisher_->Take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].message.value, bus::Value(bus::FloatMap{{"e1", 10}, {"p1", 21}, {"q1", 30}}));

  // Every entry was recorded: nothing is due until the period has passed.
  clock_->Advance(29min);
  EXPECT_EQ(service->SendMeterExtendedReport({"e1", "p1", "q1"}, false), Result<bool>(false));
  // Brings the time since the second send to 29 + 2 = 31 minutes, past the period of 30, so the
  // unchanged values are published again.
  clock_->Advance(2min);
  EXPECT_EQ(service->SendMeterExtendedReport({"e1", "p1", "q1"}, false), Result<bool>(true));
}

// Uses the name "kWh" for all three kinds of report on purpose. Plain and export reports even read
// the same 1.5, so if they shared a cache entry the second send would count as unchanged and
// return false.
TEST_F(MeterServiceTest, PlainExportAndExtendedReportsArePacedApart) {
  auto service = Make(full_, {"kWh"}, {"kWh"});
  EXPECT_EQ(service->SendMeterReport("kWh", false), Result<bool>(true));
  EXPECT_EQ(service->SendMeterExportReport("kWh", false), Result<bool>(true));
  EXPECT_EQ(service->SendMeterExtendedReport({"kWh"}, false), Result<bool>(true));
  clock_->Advance(29min);
  EXPECT_EQ(service->SendMeterReport("kWh", false), Result<bool>(false));
  EXPECT_EQ(service->SendMeterExportReport("kWh", false), Result<bool>(false));
  EXPECT_EQ(service->SendMeterExtendedReport({"kWh"}, false), Result<bool>(false));
  clock_->Advance(2min);
  EXPECT_EQ(service->SendMeterReport("kWh", false), Result<bool>(true));
  // Three first sends and the plain report repeated after 31 minutes make four. The sends at 29
  // minutes published nothing.
  EXPECT_EQ(publisher_->Take().size(), 4u);
}

// The meter still reads 1.5 after the reset and no time passes, so the second unforced send
// returns false only if the earlier entry survived. Had the reset cleared the cache, two messages
// would have been published instead of one.
TEST_F(MeterServiceTest, ResetAsksTheReporterAndKeepsTheCache) {
  auto service = Make(full_);
  ASSERT_EQ(service->SendMeterReport("W", false), Result<bool>(true));
  ASSERT_TRUE(service->ResetMeter().has_value());
  EXPECT_THAT(full_->Asked(), ElementsAre("report:W", "reset"));
  EXPECT_EQ(service->SendMeterReport("W", false), Result<bool>(false));
  EXPECT_EQ(publisher_->Take().size(), 1u);
}

// One failing operation: the service is made from `full` or the plain
// meter, and `fail_reporter` / `fail_publisher` break those.
struct MeterFailureCase {
  // `run` makes the one call under test and reduces its outcome to an Error, so sends and the
  // reset, which return different types, fit in one table. `want` is the complete text, service
  // name included.
  const char* name;
  bool full;
  bool fail_reporter;
  bool fail_publisher;
  std::function<Error(Service&)> run;
  const char* want;
};

// The condition asks whether there is a result at all, not whether it is true. A send that
// unexpectedly succeeds becomes "<sent>", which matches no expected text, so the case fails with a
// readable message.
Error SendError(Result<bool> r) { return r ? Error("<sent>") : r.error(); }
// Does the same for the reset, whose success carries no value.
Error StatusError(Status s) { return s ? Error("<done>") : s.error(); }

// MeterServiceTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class MeterFailureTest : public MeterServiceTest,
                         public ::testing::WithParamInterface<MeterFailureCase> {};

TEST_P(MeterFailureTest, FailsWithTheServicesNameAndPublishesNothing) {
  const MeterFailureCase& c = GetParam();
  // Both meters get the same lists, so when the plain one is refused, the cause is the interface
  // its reporter lacks and not an empty list.
  auto service = c.full ? Make(full_, {"kWh"}, {"e1"}) : Make(plain_, {"kWh"}, {"e1"});
  // Breaks both meters, as only one of them is behind the service and the other is not asked
  // anyway.
  if (c.fail_reporter) {
    full_->FailWith("controller: offline");
    plain_->FailWith("controller: offline");
  }
  if (c.fail_publisher) publisher_->FailWith("broker gone");
  EXPECT_EQ(c.run(*service).Text(), c.want);
  EXPECT_THAT(publisher_->Take(), IsEmpty());
  // With nothing broken, the error must come from the service's own checks. Noted calls would mean
  // that it asked the meter before it had validated the request.
  if (!c.fail_reporter && !c.fail_publisher) {
    // Refused before the reporter was asked.
    EXPECT_THAT(full_->Asked(), IsEmpty());
    EXPECT_THAT(plain_->Asked(), IsEmpty());
  }
}

// Unit texts differ by kind of failure. A refused unit is quoted as requested, so "w" stays "w",
// and it is refused for export although W is a plain unit. A failed publish names the canonical
// unit, so both "kwh" and "KWH" are reported as kWh.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeterFailureTest,
    ::testing::Values(
        MeterFailureCase{"ExportUnsupported", false, false, false,
                         [](Service& s) { return SendError(s.SendMeterExportReport("kWh", true)); },
                         "meter_elec: export meter report is unsupported"},
        MeterFailureCase{
            "ExtendedUnsupported", false, false, false,
            [](Service& s) { return SendError(s.SendMeterExtendedReport({"e1"}, true)); },
            "meter_elec: extended meter report is unsupported"},
        MeterFailureCase{"ResetUnsupported", false, false, false,
                         [](Service& s) { return StatusError(s.ResetMeter()); },
                         "meter_elec: meter reset is unsupported"},
        MeterFailureCase{"UnitUnsupported", true, false, false,
                         [](Service& s) { return SendError(s.SendMeterReport("V", true)); },
                         "meter_elec: unit is unsupported: V"},
        MeterFailureCase{"ExportUnitUnsupported", true, false, false,
                         [](Service& s) { return SendError(s.SendMeterExportReport("w", true)); },
                         "meter_elec: unit is unsupported: w"},
        MeterFailureCase{"ExtendedValueUnsupported", true, false, false,
                         [](Service& s) {
                           // One unknown name refuses the whole request. The supported e1 beside
                           // it is neither read nor sent.
                           return SendError(s.SendMeterExtendedReport({"e1", "x9"}, true));
                         },
                         "meter_elec: extended value x9 is unsupported"},
        MeterFailureCase{"ReportUnread", true, true, false,
                         [](Service& s) { return SendError(s.SendMeterReport("W", true)); },
                         "meter_elec: failed to retrieve meter report: controller: offline"},
        MeterFailureCase{"ExportUnread", true, true, false,
                         [](Service& s) { return SendError(s.SendMeterExportReport("kWh", true)); },
                         "meter_elec: failed to retrieve meter export report: controller: offline"},
        MeterFailureCase{
            "ExtendedUnread", true, true, false,
            [](Service& s) { return SendError(s.SendMeterExtendedReport({"e1"}, true)); },
            "meter_elec: failed to retrieve extended meter report: controller: offline"},
        MeterFailureCase{"ResetFailed", true, true, false,
                         [](Service& s) { return StatusError(s.ResetMeter()); },
                         "meter_elec: failed to reset meter: controller: offline"},
        MeterFailureCase{"ReportUnsent", true, false, true,
                         [](Service& s) { return SendError(s.SendMeterReport("kwh", true)); },
                         "meter_elec: failed to send meter report for unit kWh: broker gone"},
        MeterFailureCase{"ExportUnsent", true, false, true,
                         [](Service& s) { return SendError(s.SendMeterExportReport("KWH", true)); },
                         "meter_elec: failed to send meter report for unit kWh: broker gone"},
        MeterFailureCase{
            "ExtendedUnsent", true, false, true,
            [](Service& s) { return SendError(s.SendMeterExtendedReport({"e1"}, true)); },
            "meter_elec: failed to send extended meter report: broker gone"}),
    [](const auto& info) { return std::string(info.param.name); });

// All sends are unforced, so the cache decides. Had the failed attempts been recorded, the same
// readings would count as unchanged in the second round and the sends would return false.
TEST_F(MeterServiceTest, FailedPublishesRecordNothing) {
  auto service = Make(full_, {"kWh"}, {"e1"});
  publisher_->FailWith("broker gone");
  ASSERT_FALSE(service->SendMeterReport("W", false).has_value());
  ASSERT_FALSE(service->SendMeterExportReport("kWh", false).has_value());
  ASSERT_FALSE(service->SendMeterExtendedReport({"e1"}, false).has_value());
  // Lets the publisher work again. The meters, their values and the clock are untouched, so the
  // failed publishes are the only thing that sets the two rounds apart.
  publisher_->FailWith(std::nullopt);
  EXPECT_EQ(service->SendMeterReport("W", false), Result<bool>(true));
  EXPECT_EQ(service->SendMeterExportReport("kWh", false), Result<bool>(true));
  EXPECT_EQ(service->SendMeterExtendedReport({"e1"}, false), Result<bool>(true));
}

// A thing with "meter_elec" (plain reporter, W and kWh), "meter_full"
// (every capability: W, export kWh, extended e1 and p1), "meter_export"
// (full reporter, W and export kWh, no extended values) and a plain service
// "sensor_wattemp".
class MeterCommandTest : public ::testing::Test {
 protected:
  // Builds the adapter from a factory that makes four services for a thing. The factory captures
  // the fixture, so the services use the meters held below and a test can steer or question them
  // while the adapter runs.
  void SetUp() override {
    auto factory = std::make_shared<testsupport::ServicesFactory>(
        [this](std::shared_ptr<Publisher> publisher, const std::string& address) {
          // This name lacks the "meter_" prefix. It is there so that a meter command can arrive on
          // the topic of a service that exists but is no meter.
          records::Service sensor;
          sensor.name = "sensor_wattemp";
          sensor.address = fmt::format("/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:{}", address);
          // Captures the address by reference, which is fine as it is called only inside this
          // factory call, before the reference ends.
          auto spec = [&](const char* name, std::vector<std::string> units,
                          std::vector<std::string> export_units,
                          std::vector<std::string> extended) {
            return Description(name, "kelvo", "1", address, {}, std::move(units),
                               std::move(export_units), std::move(extended), false);
          };
          // The order of this list matters: the periodic run is expected to report the services in
          // the same order. No clock is given, so these meters are paced by the default one.
          return std::vector<std::shared_ptr<adapter::Service>>{
              NewService(publisher, {spec("meter_elec", {"W", "kWh"}, {}, {}), plain_}),
              NewService(publisher, {spec("meter_full", {"W"}, {"kWh"}, {"e1", "p1"}), full_}),
              NewService(publisher, {spec("meter_export", {"W"}, {"kWh"}, {}), export_}),
              adapter::NewService(publisher, sensor)};
        });
    adapter_ = testsupport::NewTestAdapter(publisher_, factory, dir_, {"heater"});
    ASSERT_NE(adapter_, nullptr);
    // Discards whatever was published while the adapter was set up, so that a test sees only its
    // own messages.
    publisher_->Take();
  }

  // Hands the command to the one route that takes it.
  std::string Route(const bus::Message& command) {
    // Offers the command to every route instead of stopping at the first match, so that two routes
    // claiming one command, or none doing so, fails the count below.
    std::vector<router::Routing> routes = RouteService(adapter_);
    std::optional<bus::Message> answer;
    int taken = 0;
    for (const auto& route : routes) {
      if (!route.Vote(command)) continue;
      ++taken;
      answer = route.Handler()->Handle(command);
    }
    EXPECT_EQ(taken, 1) << "routes that took " << command.payload->type;
    // Gives the text of the error answer, or an empty string when the command succeeded, since a
    // successful handler does not reply.
    return ErrorText(answer);
  }

  testutil::TempDir dir_;
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<PlainMeter> plain_ = std::make_shared<PlainMeter>();
  std::shared_ptr<FullMeter> full_ = std::make_shared<FullMeter>();
  std::shared_ptr<FullMeter> export_ = std::make_shared<FullMeter>();
  // Declared after dir_ and the meters, so this pointer is released before they are.
  std::shared_ptr<Adapter> adapter_;
};

// The service on the topic and the service named in `request` are separate, because they play
// different parts: the first finds the meter, the second only has to begin with "meter_". An empty
// `want_error` means success.
struct MeterCommandCase {
  const char* name;
  const char* service_on_topic;
  const char* thing_address;
  bus::VexaMessage request;
  std::vector<std::string> want_published;
  const char* want_error;
};

// `service` sets only the name inside the message. Where the command goes is decided by the topic
// given to Command().
bus::VexaMessage Null(const char* type, const char* service = "meter_elec") {
  return bus::NewNullMessage(type, service);
}
bus::VexaMessage Text(const char* type, const char* value, const char* service = "meter_elec") {
  return bus::NewStringMessage(type, service, value);
}
// Always names meter_full, the one service here with extended values.
bus::VexaMessage Names(std::vector<std::string> names) {
  return bus::NewMessage("cmd.meter_ext.get_report", "meter_full", "str_array", std::move(names));
}

class MeterCommandRouteTest : public MeterCommandTest,
                              public ::testing::WithParamInterface<MeterCommandCase> {};

// Each case checks both sides, the answer and the published reports, so a refused command that
// still sent something would fail.
TEST_P(MeterCommandRouteTest, ReportsWhatIsAskedOrAnswersWithAnError) {
  const MeterCommandCase& c = GetParam();
  EXPECT_EQ(Route(Command(c.service_on_topic, c.thing_address, c.request)), c.want_error);
  EXPECT_EQ(Published(publisher_->Take()), c.want_published);
}

// Null, an empty text and an empty list all mean everything supported. Declared type and content
// are checked separately: "int" is refused by its type, while "string" holding 3 is refused by its
// content. Asking meter_elec for all export units goes through an empty list, so nothing is sent
// and nothing fails, whereas naming kWh is an error. An extended request fails there even without
// names. Reset takes any value type.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeterCommandRouteTest,
    ::testing::Values(
        MeterCommandCase{"NullMeansEveryUnitInOrder",
                         "meter_elec",
                         "1",
                         Null("cmd.meter.get_report"),
                         {"evt.meter.report:W", "evt.meter.report:kWh"},
                         ""},
        MeterCommandCase{"EmptyMeansEveryUnit",
                         "meter_elec",
                         "1",
                         Text("cmd.meter.get_report", ""),
                         {"evt.meter.report:W", "evt.meter.report:kWh"},
                         ""},
        MeterCommandCase{"OneUnitInCapitals",
                         "meter_elec",
                         "1",
                         Text("cmd.meter.get_report", "KWH"),
                         {"evt.meter.report:kWh"},
                         ""},
        MeterCommandCase{"AnyMeterNameServesTheMeterOnTheTopic",
                         "meter_elec",
                         "1",
                         Text("cmd.meter.get_report", "W", "meter_other"),
                         {"evt.meter.report:W"},
                         ""},
        MeterCommandCase{"IntegerValueType",
                         "meter_elec",
                         "1",
                         bus::NewMessage("cmd.meter.get_report", "meter_elec", "int", int64_t{3}),
                         {},
                         "adapter: provided message value has an invalid type, received int "
                         "instead of string or null"},
        MeterCommandCase{
            "StringTypeWithoutText",
            "meter_elec",
            "1",
            bus::NewMessage("cmd.meter.get_report", "meter_elec", "string", int64_t{3}),
            {},
            "adapter: provided unit has an incorrect format: wrong value type. expected string, "
            "got 3"},
        MeterCommandCase{"UnsupportedUnit",
                         "meter_elec",
                         "1",
                         Text("cmd.meter.get_report", "V"),
                         {},
                         "adapter: failed to send meter report: meter_elec: unit is "
                         "unsupported: V"},
        MeterCommandCase{"NotAMeterOnTheTopic",
                         "sensor_wattemp",
                         "1",
                         Null("cmd.meter.get_report"),
                         {},
                         "adapter: incorrect service found under the provided address: 1"},
        MeterCommandCase{"UnknownThing",
                         "meter_elec",
                         "4",
                         Null("cmd.meter.get_report"),
                         {},
                         "adapter: service not found under the provided address: 4"},
        MeterCommandCase{"ExportOfEveryUnitWithoutExportUnits",
                         "meter_elec",
                         "1",
                         Null("cmd.meter_export.get_report"),
                         {},
                         ""},
        MeterCommandCase{"ExportUnitWithoutExport",
                         "meter_elec",
                         "1",
                         Text("cmd.meter_export.get_report", "kWh"),
                         {},
                         "adapter: failed to send meter report: meter_elec: export meter report "
                         "is unsupported"},
        MeterCommandCase{"ExportOfEveryUnit",
                         "meter_full",
                         "1",
                         Null("cmd.meter_export.get_report", "meter_full"),
                         {"evt.meter_export.report:kWh"},
                         ""},
        MeterCommandCase{"ExportWithBoolType",
                         "meter_full",
                         "1",
                         bus::NewMessage("cmd.meter_export.get_report", "meter_full", "bool", true),
                         {},
                         "adapter: provided message value has an invalid type, received bool "
                         "instead of string or null"},
        MeterCommandCase{"ExtendedAll",
                         "meter_full",
                         "1",
                         Null("cmd.meter_ext.get_report", "meter_full"),
                         {"evt.meter_ext.report:e1,p1"},
                         ""},
        MeterCommandCase{"ExtendedEmptyListMeansAll",
                         "meter_full",
                         "1",
                         Names({}),
                         {"evt.meter_ext.report:e1,p1"},
                         ""},
        MeterCommandCase{
            "ExtendedOneName", "meter_full", "1", Names({"P1"}), {"evt.meter_ext.report:p1"}, ""},
        MeterCommandCase{"ExtendedUnknownName",
                         "meter_full",
                         "1",
                         Names({"p1", "x"}),
                         {},
                         "adapter: failed to send meter extended report: meter_full: extended "
                         "value x is unsupported"},
        MeterCommandCase{"ExtendedWithStringType",
                         "meter_full",
                         "1",
                         Text("cmd.meter_ext.get_report", "p1", "meter_full"),
                         {},
                         "adapter: provided message value has an invalid type, received string "
                         "instead of str_array or null"},
        MeterCommandCase{"ExtendedListTypeWithoutList",
                         "meter_full",
                         "1",
                         bus::NewMessage("cmd.meter_ext.get_report", "meter_full", "str_array",
                                         std::string("p1")),
                         {},
                         "adapter: provided value has an incorrect format: wrong value type. "
                         "expected []string, got p1"},
        MeterCommandCase{"ExtendedWithoutExtended",
                         "meter_elec",
                         "1",
                         Null("cmd.meter_ext.get_report"),
                         {},
                         "adapter: failed to send meter extended report: meter_elec: extended "
                         "meter report is unsupported"},
        MeterCommandCase{"ResetWithoutReset",
                         "meter_elec",
                         "1",
                         Text("cmd.meter.reset", "anything"),
                         {},
                         "adapter: failed to reset meter: meter_elec: meter reset is unsupported"},
        MeterCommandCase{"Reset",
                         "meter_full",
                         "1",
                         bus::NewMessage("cmd.meter.reset", "meter_full", "int", int64_t{1}),
                         {},
                         ""}),
    [](const auto& info) { return std::string(info.param.name); });

// export_ is also a resettable meter on the same thing, so its empty list shows that the reset
// reached only the service on the topic.
TEST_F(MeterCommandTest, ResetCommandResetsTheMeterOnTheTopic) {
  EXPECT_EQ(Route(Command("meter_full", "1", Null("cmd.meter.reset", "meter_full"))), "");
  EXPECT_THAT(full_->Asked(), ElementsAre("reset"));
  EXPECT_THAT(export_->Asked(), IsEmpty());
}

// Topic "x" and address "9" match no service of this adapter. The routes must take the commands
// all the same, as they vote on the message type and the service prefix and leave the lookup to
// the handler.
TEST_F(MeterCommandTest, RoutesComeInOrderAndTakeEveryMeterService) {
  std::vector<router::Routing> routes = RouteService(adapter_);
  const std::vector<std::string> types{"cmd.meter.get_report", "cmd.meter_export.get_report",
                                       "cmd.meter_ext.get_report", "cmd.meter.reset"};
  ASSERT_EQ(routes.size(), types.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // Tries every route with every command type, 4 × 4 = 16 votes, and expects yes only where the
    // positions match. This pins both the order of the routes and the absence of overlap.
    for (std::size_t k = 0; k < types.size(); ++k) {
      auto command = Command("x", "9", bus::NewNullMessage(types[k], "meter_any"));
      EXPECT_EQ(routes[i].Vote(command), i == k) << i << " " << types[k];
    }
    // The right command type is not enough: a service name without the "meter_" prefix must be
    // turned down.
    EXPECT_FALSE(routes[i].Vote(Command("x", "9", bus::NewNullMessage(types[i], "sensor_x"))));
  }
}

// Calls the task's handler directly, so neither the interval nor the voters play a part. The five
// first messages come from three meters: two from meter_elec, one from meter_full and two from
// meter_export.
TEST_F(MeterCommandTest, PeriodicRunsPublishUnchangedValuesOnce) {
  task::Task task = TaskReporting(adapter_, 1min);
  task.handler();
  EXPECT_THAT(Published(publisher_->Take()),
              ElementsAre("evt.meter.report:W", "evt.meter.report:kWh",
                          // Extended reports replace every other report.
                          "evt.meter_ext.report:e1,p1",
                          // Units, then export units.
                          "evt.meter.report:W", "evt.meter_export.report:kWh"));
  // Nothing has changed and far less than 30 minutes have passed on the default clock, so a second
  // run stays silent.
  task.handler();
  EXPECT_THAT(publisher_->Take(), IsEmpty());
  // Only plain_ changes, so the other two meters stay quiet. Both units of meter_elec are due,
  // because one value answers for W and kWh.
  plain_->SetValue(2.5);
  task.handler();
  EXPECT_THAT(Published(publisher_->Take()),
              ElementsAre("evt.meter.report:W", "evt.meter.report:kWh"));
}

// Every reading fails, and the counts show that the run still visits each unit of each meter.
TEST_F(MeterCommandTest, PeriodicRunLogsEachFailureAndGoesOn) {
  testutil::LogCapture logs;
  plain_->FailWith("controller: offline");
  full_->FailWith("controller: offline");
  export_->FailWith("controller: offline");
  TaskReporting(adapter_, 1min).handler();
  EXPECT_THAT(publisher_->Take(), IsEmpty());
  // W fails once for meter_elec and once for meter_export. meter_full has W too but does not add a
  // third entry, as a failed extended report does not fall back to single units.
  EXPECT_EQ(logs.CountExact("adapter: failed to send meter report for unit: W"), 2);
  EXPECT_EQ(logs.CountExact("adapter: failed to send meter report for unit: kWh"), 1);
  EXPECT_EQ(logs.CountExact("adapter: failed to send meter extended report"), 1);
  EXPECT_EQ(logs.CountExact("adapter: failed to send meter export report for unit: kWh"), 1);
  std::vector<std::string> errors;
  // Picks the "error" field out of the extended report's entry, to check that the cause is logged
  // with the service's name and not just the fixed message.
  for (const auto& entry : logs.Entries()) {
    if (entry.message != "adapter: failed to send meter extended report") continue;
    EXPECT_EQ(entry.level, log::Level::kError);
    for (const auto& field : entry.fields) {
      if (field.key == "error") errors.push_back(field.value);
    }
  }
  EXPECT_THAT(errors, ElementsAre("meter_full: failed to retrieve extended meter report: "
                                  "controller: offline"));
}

// The task is made before the things are initialized, which works because the voters are consulted
// at each Vote() and not when the task is built.
TEST(MeterTaskVoteTest, RunsOnlyWhileTheCallersVotersAgreeAndTheAdapterIsInitialized) {
  testutil::TempDir dir;
  auto state = NewState(dir.Path());
  ASSERT_TRUE(state.has_value());
  auto adapter = NewAdapter(std::make_shared<RecordingPublisher>(),
                            std::make_shared<fakes::TestFactory>(), *state, "kelvo", "1");
  // Shared with the voter, whose lambda copies the pointer and not the flag, so a later change
  // made here is seen by the next vote.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  task::Task task = TaskReporting(
      adapter, 2min, {std::make_shared<task::VoterFn>([connected] { return connected->load(); })});
  EXPECT_EQ(task.duration, 2min);
  // With the adapter initialized, the caller's voter alone decides the two votes below.
  ASSERT_TRUE(adapter->InitializeThings().has_value());
  EXPECT_FALSE(task.Vote());
  *connected = true;
  EXPECT_TRUE(task.Vote());
}

class MeterBrokerTest : public testsupport::BrokerRouteTest {};

// Runs the whole path: a command goes in on the service's topic, the router hands it to a route,
// and the reports or errors come back on the event topic.
TEST_F(MeterBrokerTest, CommandsAreAnsweredWithReportsInUnitOrderOrErrorReports) {
  auto meter = std::make_shared<PlainMeter>();
  auto factory = std::make_shared<testsupport::ServicesFactory>(
      [meter](std::shared_ptr<Publisher> publisher, const std::string& address) {
        return std::vector<std::shared_ptr<adapter::Service>>{
            NewService(publisher, {Description("meter_elec", "kelvo", "1", address, {"ch_0"},
                                               {"W", "kWh"}, {}, {}, false),
                                   meter})};
      });
  // Here the adapter publishes through the fixture's transport instead of a recording publisher,
  // so the reports can be read back with Next().
  auto adapter = testsupport::NewTestAdapter(transport_, factory, dir_, {"heater"});
  ASSERT_NE(adapter, nullptr);
  StartRouter(RouteService(adapter));

  const std::string topic = testsupport::CommandTopic("meter_elec", "1");
  Send(topic, bus::NewNullMessage("cmd.meter.get_report", "meter_elec"));
  // Messages are taken one by one, so the loop also checks the order: W must arrive before kWh, as
  // in the supported list.
  for (const char* unit : {"W", "kWh"}) {
    auto report = Next();
    ASSERT_TRUE(report.has_value()) << unit;
    EXPECT_EQ(report->topic, testsupport::EventTopic("meter_elec", "1"));
    EXPECT_EQ(report->message.type, "evt.meter.report");
    EXPECT_EQ(report->message.service, "meter_elec");
    EXPECT_EQ(report->message.properties, (bus::Props{{"unit", unit}, {"is_virtual", "false"}}));
    EXPECT_EQ(report->message.storage, (bus::Storage{"aggregate", unit}));
  }

  // A request that this plain meter cannot serve, with the error text it must lead to.
  struct Refused {
    bus::VexaMessage request;
    const char* error;
  };
  for (const Refused& r :
       {Refused{bus::NewNullMessage("cmd.meter.reset", "meter_elec"),
                "adapter: failed to reset meter: meter_elec: meter reset is unsupported"},
        Refused{bus::NewStringMessage("cmd.meter_export.get_report", "meter_elec", "kWh"),
                "adapter: failed to send meter report: meter_elec: export meter report is "
                "unsupported"},
        Refused{bus::NewNullMessage("cmd.meter_ext.get_report", "meter_elec"),
                "adapter: failed to send meter extended report: meter_elec: extended meter "
                "report is unsupported"}}) {
    // The sent request is kept for its uid, which the error report must repeat as its correlation
    // id so that the sender can tell which command failed.
    auto request = Send(topic, r.request);
    // The very next message must be the error report. If a refused command published a meter
    // report first, that report would be taken here and the type check would fail.
    auto error = Next();
    ASSERT_TRUE(error.has_value()) << r.error;
    EXPECT_EQ(error->topic, testsupport::EventTopic("meter_elec", "1"));
    EXPECT_EQ(error->message.type, "evt.error.report");
    EXPECT_EQ(error->message.correlation_id, request.uid);
    ASSERT_TRUE(error->message.properties.has_value());
    EXPECT_EQ(error->message.properties->at("msg"), r.error);
  }
}

}  // namespace
}  // namespace kelvo::adapter::service::numericmeter
