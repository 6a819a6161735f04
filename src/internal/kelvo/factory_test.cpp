/*
 * Puts the factory into a real adapter with a recording publisher and a fake myUplink server, and
 * checks the things that come out. Most checks look at the inclusion report that the adapter
 * publishes when a thing is created, down to its exact bytes. The last test goes further and calls
 * the services of a created thing, following a mode change to the server and a temperature reading
 * back to the publisher. Taking the published messages also empties the recorder, so each look
 * covers what has happened since the one before.
 */
#include "internal/kelvo/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/state.h"
#include "adapter/test_doubles.h"
#include "internal/kelvo/fake_myuplink.h"
#include "testutil/temp_dir.h"

namespace kelvo::internal::kelvo {
namespace {

using adapter::fakes::RecordingPublisher;
using fake::FakeMyUplink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The inclusion report of a heater at address "1" of the adapter "kelvo" at
// "1" whose product serial number is "SN1", as the hub must receive it.
constexpr char kGoldenInclusionReport[] =
    R"({"address":"1","groups":["ch_0"],"services":[)"
    R"({"name":"water_heater","alias":"","address":"/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1",)"
    R"("enabled":true,"groups":["ch_0"],"props":{)"
    R"("sup_modes":["off","eco","normal","schedule","external","vacation","boost"],)"
    R"("sup_range":{"min":20,"max":85},)"
    R"("sup_ranges":{"boost":{"min":60,"max":85},"external":{"min":20,"max":85},)"
    R"("normal":{"min":20,"max":85},"vacation":{"min":20,"max":60}},)"
    R"("sup_setpoints":["normal","vacation","boost","external"],)"
    R"("sup_states":["heat","idle"],"sup_step":1},)"
    R"("tags":null,"prop_set_ref":"","interfaces":[)"
    R"({"intf_t":"in","msg_t":"cmd.mode.get_report","val_t":"null","ver":"1"},)"
    R"({"intf_t":"in","msg_t":"cmd.mode.set","val_t":"string","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.mode.report","val_t":"string","ver":"1"},)"
    R"({"intf_t":"in","msg_t":"cmd.setpoint.get_report","val_t":"string","ver":"1"},)"
    R"({"intf_t":"in","msg_t":"cmd.setpoint.set","val_t":"str_map","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.setpoint.report","val_t":"str_map","ver":"1"},)"
    R"({"intf_t":"in","msg_t":"cmd.state.get_report","val_t":"null","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.state.report","val_t":"string","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.error.report","val_t":"string","ver":"1"}]},)"
    R"({"name":"sensor_wattemp","alias":"",)"
    R"("address":"/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:1","enabled":true,)"
    R"("groups":["ch_0"],"props":{"sup_units":["C"]},"tags":null,"prop_set_ref":"",)"
    R"("interfaces":[)"
    R"({"intf_t":"in","msg_t":"cmd.sensor.get_report","val_t":"string","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.sensor.report","val_t":"float","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.error.report","val_t":"string","ver":"1"}]},)"
    R"({"name":"meter_elec","alias":"","address":"/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:1",)"
    R"("enabled":true,"groups":["ch_0"],"props":{"is_virtual":false,"sup_units":["W","kWh"]},)"
    R"("tags":null,"prop_set_ref":"","interfaces":[)"
    R"({"intf_t":"in","msg_t":"cmd.meter.get_report","val_t":"string","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.meter.report","val_t":"float","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.error.report","val_t":"string","ver":"1"}]}],)"
    R"("product_name":"Kelvo Boiler","product_hash":"Kelvo - Kelvo Systems - Generic Boiler",)"
    R"("product_id":"Generic Boiler","manufacturer_id":"Kelvo Systems","device_id":"SN1",)"
    R"("hw_ver":"","sw_ver":"","comm_tech":"cloud","power_source":"ac","wakeup_interval":"-1",)"
    R"("security":"","alias":"","tags":null,"type":"","integr_id":"",)"
    R"("tech_specific_props":null,"prop_set":null})";

// Each test gets its own adapter over an empty state directory, while the fake server is shared by
// the suite and reset in SetUp.
class FactoryTest : public ::testing::Test {
 protected:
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
    // Starts without any data points. Creating a thing needs none, and a test that reads the
    // heater sets its own.
    fake_->Reset({});
    config_ = fake::NewTestConfig(config_dir_, *fake_);
    auto state = adapter::NewState(state_dir_.Path());
    ASSERT_TRUE(state.has_value());
    // The name and address given here become the "rn:kelvo/ad:1" part of each service address; the
    // thing's address forms the end.
    adapter_ =
        adapter::NewAdapter(publisher_, NewFactory(config_, fake::NewTestClient(config_, *fake_)),
                            *state, "kelvo", "1");
    // Done before a test creates its first thing; the state directory is still empty, so there are
    // no stored things to bring back.
    ASSERT_TRUE(adapter_->InitializeThings().has_value());
  }

  // The inclusion reports published since the last call.
  std::vector<std::string> InclusionReports() {
    std::vector<std::string> out;
    // Take removes the other message types as well, so what this loop skips cannot be looked at
    // afterwards.
    for (const auto& p : publisher_->Take()) {
      if (p.message.type == "evt.thing.inclusion_report") out.push_back(p.Value());
    }
    return out;
  }

  static FakeMyUplink* fake_;
  testutil::TempDir config_dir_;
  testutil::TempDir state_dir_;
  std::shared_ptr<config::Service> config_;
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<adapter::Adapter> adapter_;
};

FakeMyUplink* FactoryTest::fake_ = nullptr;

// Uses the member names that Info reads. The product name "Heater X" is deliberately unlike the
// constants of the factory, so a report that took it from here would be noticed.
nlohmann::json StoredInfo(const std::string& device_id, const std::string& serial_number) {
  return {{"device_id", device_id},
          {"product_id", "Heater X"},
          {"serial_number", serial_number},
          {"firmware_version", "1.2.3"}};
}

// The report is compared as text, not as parsed JSON, so the order of members and the difference
// between null, an empty string and an absent member matter as well. A change to a constant, a
// range or a service description in the factory must be matched in the expected text.
TEST_F(FactoryTest, InclusionReportMatchesTheProductTablesByteForByte) {
  // The empty last value leaves the choice of address to the adapter, which gives the first thing
  // "1".
  ASSERT_TRUE(adapter_->CreateThing({"D1", StoredInfo("D1", "SN1"), ""}).has_value());

  EXPECT_THAT(InclusionReports(), ElementsAre(kGoldenInclusionReport));
  // The thing is keyed by its myUplink device ID; making it asked myUplink
  // nothing.
  EXPECT_EQ(adapter_->ExchangeID("D1"), "1");
  EXPECT_EQ(fake_->PointsFetches(), 0);
  EXPECT_EQ(fake_->DeviceFetches(), 0);
}

// Makes three heaters: one with an address chosen by the adapter, one that asks for address "3",
// and one without stored info. The product fields must agree while the address and serial number
// follow the heater.
TEST_F(FactoryTest, EveryHeaterCarriesTheSameProductAndItsOwnAddresses) {
  ASSERT_TRUE(adapter_->CreateThing({"D1", StoredInfo("D1", "SN1"), ""}).has_value());
  ASSERT_TRUE(adapter_->CreateThing({"D2", StoredInfo("D2", "SN2"), "3"}).has_value());
  ASSERT_TRUE(adapter_->CreateThing({"D3", std::nullopt, ""}).has_value());

  auto reports = InclusionReports();
  ASSERT_EQ(reports.size(), 3u);
  auto first = nlohmann::json::parse(reports[0]);
  auto second = nlohmann::json::parse(reports[1]);
  auto third = nlohmann::json::parse(reports[2]);
  // These four come from the factory's constants, so they are equal even for the thing that has no
  // info to take them from.
  for (const char* key : {"product_name", "product_hash", "product_id", "manufacturer_id"}) {
    EXPECT_EQ(second[key], first[key]) << key;
    EXPECT_EQ(third[key], first[key]) << key;
  }
  EXPECT_EQ(second["address"], "3");
  EXPECT_EQ(second["device_id"], "SN2");
  // A thing without stored info has no serial number to show.
  EXPECT_EQ(third["device_id"], "");
  std::vector<std::string> addresses;
  for (const auto& service : second["services"]) addresses.push_back(service["address"]);
  // The order is that of the services in the report. Only the last number is the thing's address,
  // 3; the 1 before it is the adapter's.
  EXPECT_THAT(addresses, ElementsAre("/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:3",
                                     "/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:3",
                                     "/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:3"));
}

// A number where Info expects text makes Create fail. The error names the field and the thing, no
// inclusion report goes out, and the adapter does not know the thing afterwards.
TEST_F(FactoryTest, UndecodableInfoLeavesTheThingUncreated) {
  auto created = adapter_->CreateThing({"D1", nlohmann::json{{"serial_number", 5}}, ""});

  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Text(),
              HasSubstr("factory: failed to retrieve information: thing state: failed to "
                        "unmarshal info of a thing with ID D1 into a provided model: json: cannot "
                        "unmarshal number into field Info.serial_number of type string"));
  EXPECT_THAT(InclusionReports(), IsEmpty());
  EXPECT_EQ(adapter_->ThingByID("D1"), nullptr);
}

// Shows that the services and the connector of one thing lead to a working controller, without
// calling the controller directly.
TEST_F(FactoryTest, ServicesOfTheThingDriveItsController) {
  fake_->Reset({{"500", {4, ""}}, {"517", {3, ""}}, {"527", {60, ""}}, {"528", {47, ""}}});
  ASSERT_TRUE(adapter_->CreateThing({"D1", StoredInfo("D1", "SN1"), ""}).has_value());
  // Drops what creating the thing has published, so that the count of one further down covers the
  // sensor report alone.
  publisher_->Take();
  auto thing = adapter_->ThingByID("D1");
  ASSERT_NE(thing, nullptr);

  // The thing hands out services under a common base type. The cast gives null if the topic
  // belongs to another kind of service, which the next check catches.
  auto heater = std::dynamic_pointer_cast<adapter::service::waterheater::Service>(
      thing->ServiceByTopic("/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1"));
  ASSERT_NE(heater, nullptr);
  // The factory was given no pause function, so a write would make the test itself sleep for the
  // configured backoff. Setting it now still works for a controller that already exists, because
  // the backoff is read at each write.
  ASSERT_TRUE(config_->SetMyUplinkBackoff(Duration::zero()).has_value());
  ASSERT_TRUE(heater->SetMode("Normal").has_value());
  // "Normal" is accepted in mixed case. Nothing is remembered for the new thing, so the target of
  // 60 is written as 61.
  EXPECT_THAT(fake_->Patches(), ElementsAre(R"({"500":4,"517":3,"527":61})"));

  auto sensor = std::dynamic_pointer_cast<adapter::service::numericsensor::Service>(
      thing->ServiceByTopic("/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:1"));
  ASSERT_NE(sensor, nullptr);
  ASSERT_TRUE(sensor->SendSensorReport("C", true).has_value());
  auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 1u);
  // 47 is the value of point 528, set at the start, so the reading came from the server through
  // the controller to the publisher.
  EXPECT_EQ(published[0].message.value, bus::Value(47.0));

  // Reaches the same controller once more, this time through the thing's connector.
  EXPECT_EQ(thing->ConnectivityReport().details.connection_status, "UP");
}

}  // namespace
}  // namespace kelvo::internal::kelvo
