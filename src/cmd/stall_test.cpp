// The built `kelvo` under a burst of heater commands while the cloud hangs:
// its workers are all held by cloud calls and its queues fill, yet the MQTT
// connection stays up, the commands that fit the queues are answered once
// the cloud is back, and SIGTERM still ends the process promptly.
//
// The broker drops a client it has not heard from for 1.5 keep-alive
// intervals. The service's keep-alive is shortened to 5 s (the client
// library's shortest) so that the window of three intervals takes 15 s
// instead of minutes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bus/message.h"
#include "cmd/test_cloud.h"
#include "cmd/test_service.h"
#include "testutil/mqtt_client.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelvo::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::Cloud;
using testutil::CountText;
using testutil::kAdapterCmd;
using testutil::kAdapterEvt;
using testutil::kHeaterCmd;
using testutil::kHeaterEvt;
using testutil::TestMqttClient;

constexpr auto kKeepAlive = 5s;
constexpr int kCommands = 200;

class StallTest : public testutil::ServiceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceFixture::SetUp());
    defaults_["my_uplink_refresh_token"] = "sim-refresh-token";
    client_id_ = defaults_["mqtt_client_id_prefix"].get<std::string>();
    auto env = Cloud::Get().ServiceEnv();
    env.push_back("KELVO_MQTT_KEEP_ALIVE=" + std::to_string(kKeepAlive.count()) + "s");
    ASSERT_NO_FATAL_FAILURE(Start(env));
  }

  void TearDown() override {
    (void)Cloud::Get().Control("/sim/ok");
    ServiceFixture::TearDown();
  }

  void OnReceived(const TestMqttClient::Received& received,
                  const bus::VexaMessage* decoded) override {
    if (decoded) Count(received.topic, decoded->type);
  }
  void Count(const std::string& topic, const std::string& type) {
    if (topic == kHeaterEvt && (type == "evt.mode.report" || type == "evt.error.report")) {
      ++answers_;
    }
  }
  // Reads what has arrived within `timeout` of the last message.
  void CountUntilQuiet(std::chrono::milliseconds quiet, int want) {
    while (answers_ < want) {
      auto received = client_->WaitMessage(quiet);
      if (!received) return;
      OnReceived(*received, bus::NewMessageFromBytes(received->payload).message.get());
    }
  }

  // Selects the simulator's first heater, so that heater commands reach the
  // cloud.
  void SelectAHeater() {
    SendObject("cmd.config.extended_set", R"({"selected_devices":["sim-heater-1"]})");
    ASSERT_NE(Expect(kAdapterEvt, "evt.thing.inclusion_report", 20s), nullptr)
        << service_->Output();
    ASSERT_NE(Expect(kHeaterEvt, "evt.mode.report", 20s), nullptr) << service_->Output();
  }

  int BrokerDrops() const {
    const std::string log = Cloud::Get().broker.LogText();
    return CountText(log, "Client " + client_id_ + " has exceeded timeout") +
           CountText(log, "Client " + client_id_ + " closed its connection") +
           CountText(log, "Client " + client_id_ + " disconnected");
  }

  std::string client_id_;
  int answers_ = 0;
};

TEST_F(StallTest, ABurstWhileTheCloudHangsCostsNeitherTheConnectionNorTheAnswersThatFit) {
  ASSERT_NO_FATAL_FAILURE(SelectAHeater());
  const int drops_before = BrokerDrops();
  const int connections = CountText(service_->Output(), "<MqttAd> Connection established");

  // Every cloud call hangs until released: the workers are held, the
  // router's queue fills, and so does the transport's buffer.
  ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=hang"));
  answers_ = 0;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        Send(kHeaterCmd, bus::NewStringMessage("cmd.mode.set", "water_heater", "eco")));
  }
  // Three keep-alive intervals: twice what the broker allows a silent client.
  EXPECT_FALSE(service_->WaitForLine("<MqttAd> Connection lost", 3 * kKeepAlive))
      << service_->Output();
  EXPECT_EQ(BrokerDrops(), drops_before) << Cloud::Get().broker.LogText();
  EXPECT_EQ(CountText(service_->Output(), "<MqttAd> Connection established"), connections);

  // The cloud is back: every command that was not dropped (each drop is
  // logged with its topic) is answered.
  ASSERT_TRUE(Cloud::Get().Control("/sim/ok"));
  const std::string output = service_->Output();
  const int dropped =
      CountText(output, std::string("<MqttAd> Receive buffer is full, dropped msg from TOPIC: ") +
                            kHeaterCmd) +
      CountText(output, "<MqttAd> Channel is not read for ");
  CountUntilQuiet(10s, kCommands - dropped);
  EXPECT_GE(answers_, kCommands - dropped) << "dropped " << dropped;
  EXPECT_GT(answers_, 10) << "no more answered than the first queue holds";
  EXPECT_EQ(BrokerDrops(), drops_before);
}

TEST_F(StallTest, SigtermEndsTheProcessPromptlyWhileTheCloudHangs) {
  ASSERT_NO_FATAL_FAILURE(SelectAHeater());
  ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=hang"));
  const int hung = Cloud::Get().CountLines("hang: a request stalls");
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        Send(kHeaterCmd, bus::NewStringMessage("cmd.mode.set", "water_heater", "eco")));
  }
  ASSERT_TRUE(Cloud::Get().WaitForLineCount("hang: a request stalls", hung + 1, 10s));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->Signal(SIGTERM));
  EXPECT_EQ(service_->WaitExit(15s), std::optional<int>(0)) << service_->Output();
  // The stop gets 3 s before the work in flight is abandoned.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s) << service_->Output();
}

}  // namespace
}  // namespace kelvo::cmd
