// Heater things end to end: commands over a real broker to the boiler and
// adapter routes, through the factory's things and controllers, to a fake
// myUplink over HTTPS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapter/routes.h"
#include "adapter/service/test_support.h"
#include "adapter/thing/boiler.h"
#include "internal/kelvo/factory.h"
#include "internal/kelvo/fake_myuplink.h"

namespace kelvo::internal::kelvo {
namespace {

namespace testsupport = adapter::service::testsupport;
using fake::FakeMyUplink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";

class HeaterBrokerTest : public testsupport::BrokerRouteTest {
 protected:
  void SetUp() override {
    testsupport::BrokerRouteTest::SetUp();
    ASSERT_TRUE(fake_.Start());
    // A heater that is off, with a target of 60.
    fake_.Reset({{"500", {8, ""}}, {"517", {0, ""}}, {"527", {60, ""}}, {"528", {47.5, ""}}});
    config_ = fake::NewTestConfig(config_dir_, fake_);
    auto factory = NewFactory(config_, fake::NewTestClient(config_, fake_),
                              {.controller = {.clock = clock_, .pause = [](Duration) {}}});
    adapter_ = testsupport::NewTestAdapter(transport_, factory, dir_, {"D1"});
    ASSERT_NE(adapter_, nullptr);
    ASSERT_TRUE(transport_->Subscribe(kAdapterCmd).has_value());
    ASSERT_TRUE(client_->Subscribe("pt:j1/mt:evt/rt:ad/#"));
    StartRouter(
        router::Combine(adapter::thing::RouteBoiler(adapter_), adapter::RouteAdapter(adapter_)));
  }

  // The next event of `type`, skipping others; none within 10 s.
  std::optional<bus::VexaMessage> Expect(const std::string& type) {
    for (;;) {
      auto got = Next();
      if (!got) return std::nullopt;
      if (got->message.type == type) return got->message;
    }
  }

  std::string ErrorMsg(const std::optional<bus::VexaMessage>& report) {
    if (!report || !report->properties || !report->properties->contains("msg")) return "<none>";
    return report->properties->at("msg");
  }

  void AskTemperature() {
    Send(testsupport::CommandTopic("sensor_wattemp", "1"),
         bus::NewStringMessage("cmd.sensor.get_report", "sensor_wattemp", "C"));
  }

  FakeMyUplink fake_;
  testutil::TempDir config_dir_;
  std::shared_ptr<config::Service> config_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<adapter::Adapter> adapter_;
};

TEST_F(HeaterBrokerTest, ModeCommandWritesThePointsAndReportsTheNewMode) {
  Send(testsupport::CommandTopic("water_heater", "1"),
       bus::NewStringMessage("cmd.mode.set", "water_heater", "normal"));

  auto mode = Expect("evt.mode.report");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->GetStringValue().value_or(""), "normal");
  auto setpoint = Expect("evt.setpoint.report");
  ASSERT_TRUE(setpoint.has_value());
  EXPECT_EQ(setpoint->value_obj, R"({"type":"normal","temp":61,"unit":"C"})");
  EXPECT_THAT(fake_.Patches(), ElementsAre(R"({"500":4,"517":3,"527":61})"));
  // One read before the write, one after it for the reports.
  EXPECT_EQ(fake_.PointsFetches(), 2);
}

TEST_F(HeaterBrokerTest, HundredReportCommandsWithinAPollingIntervalCostOneFetch) {
  constexpr int kCommands = 100;
  for (int i = 0; i < kCommands; ++i) AskTemperature();
  for (int i = 0; i < kCommands; ++i) {
    auto report = Expect("evt.sensor.report");
    ASSERT_TRUE(report.has_value()) << "report " << i;
    EXPECT_EQ(report->value, bus::Value(47.5));
  }
  EXPECT_EQ(fake_.PointsFetches(), 1);
}

TEST_F(HeaterBrokerTest, RateLimitedReadIsNotRetriedAtOnce) {
  fake_.FailPoints(429, "Too Many Requests");

  AskTemperature();
  EXPECT_THAT(ErrorMsg(Expect("evt.error.report")),
              HasSubstr("client: request failed with status code 429: Too Many Requests"));
  AskTemperature();
  EXPECT_THAT(ErrorMsg(Expect("evt.error.report")),
              HasSubstr("controller: failed to refresh points: refresher: backoff is in effect"));
  EXPECT_EQ(fake_.PointsFetches(), 1);

  clock_->Advance(15s);
  AskTemperature();
  auto report = Expect("evt.sensor.report");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(fake_.PointsFetches(), 2);
}

TEST_F(HeaterBrokerTest, ThreeFailedReadsMakeTheNodeDownThoughTheDeviceIsConnected) {
  auto node_status = [this] {
    Send(kAdapterCmd, bus::NewStringMessage("cmd.network.get_node", "kelvo", "1"));
    auto report = Expect("evt.network.node_report");
    if (!report) return std::string("<no report>");
    return nlohmann::json::parse(report->value_obj)["status"].get<std::string>();
  };
  EXPECT_EQ(node_status(), "UP");

  fake_.FailPoints(503, "busy", 3);
  for (int failure = 1; failure <= 3; ++failure) {
    AskTemperature();
    EXPECT_THAT(ErrorMsg(Expect("evt.error.report")), HasSubstr("status code 503: busy"));
    clock_->Advance(15s);
  }

  EXPECT_EQ(node_status(), "DOWN");
  EXPECT_EQ(fake_.DeviceFetches(), 1);
}

}  // namespace
}  // namespace kelvo::internal::kelvo
