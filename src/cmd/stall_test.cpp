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

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Cloud::Get().Ready());
    ASSERT_TRUE(Cloud::Get().Control("/sim/ok"));
    defaults_ = Cloud::Get().ServiceDefaults(KELVO_DEFAULTS_DIR);
    defaults_["my_uplink_refresh_token"] = "sim-refresh-token";
    client_id_ = defaults_["mqtt_client_id_prefix"].get<std::string>();
    std::filesystem::create_directories(dir_.Path() + "/defaults");
    std::filesystem::copy_file(std::string(KELVO_DEFAULTS_DIR) + "/app-manifest.json",
                               dir_.Path() + "/defaults/app-manifest.json");
    dir_.WriteFile("defaults/config.json", defaults_.dump(1, '\t'));
    client_ = std::make_unique<TestMqttClient>(Cloud::Get().broker.Uri());
    ASSERT_TRUE(client_->Connect());
    ASSERT_TRUE(client_->Subscribe("pt:j1/mt:evt/#"));

    auto env = Cloud::Get().ServiceEnv();
    env.push_back("KELVO_MQTT_KEEP_ALIVE=" + std::to_string(kKeepAlive.count()) + "s");
    service_ = std::make_unique<testutil::Process>(KELVO_BINARY, dir_.Path(), env);
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(service_->WaitForLine("application: the application is started", 30s))
        << service_->Output();
  }

  void TearDown() override {
    (void)Cloud::Get().Control("/sim/ok");
    if (service_ && service_->Running()) {
      service_->Signal(SIGTERM);
      service_->WaitExit(10s);
    }
  }

  void Send(const std::string& topic, const bus::VexaMessage& message) {
    auto json = message.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    ASSERT_TRUE(client_->Publish(topic, *json));
  }

  // Counts what arrives until `type` on `topic` has come, or the time is up.
  bool Expect(const std::string& topic, const std::string& type,
              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto received = client_->WaitMessage(left);
      if (!received) return false;
      auto decoded = bus::NewMessageFromBytes(received->payload);
      if (!decoded.message) continue;
      Count(received->topic, decoded.message->type);
      if (received->topic == topic && decoded.message->type == type) return true;
    }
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
      auto decoded = bus::NewMessageFromBytes(received->payload);
      if (decoded.message) Count(received->topic, decoded.message->type);
    }
  }

  // Selects the simulator's first heater, so that heater commands reach the
  // cloud.
  void SelectAHeater() {
    const auto obj = [](const std::string& type, const std::string& json) {
      return bus::NewObjectMessage(type, "kelvo", bus::RawJson{json});
    };
    Send(kAdapterCmd, obj("cmd.config.extended_set", R"({"selected_devices":["sim-heater-1"]})"));
    ASSERT_TRUE(Expect(kAdapterEvt, "evt.thing.inclusion_report", 20s)) << service_->Output();
    ASSERT_TRUE(Expect(kHeaterEvt, "evt.mode.report", 20s)) << service_->Output();
  }

  int BrokerDrops() const {
    const std::string log = Cloud::Get().broker.LogText();
    return CountText(log, "Client " + client_id_ + " has exceeded timeout") +
           CountText(log, "Client " + client_id_ + " closed its connection") +
           CountText(log, "Client " + client_id_ + " disconnected");
  }

  testutil::TempDir dir_;
  nlohmann::json defaults_;
  std::string client_id_;
  std::unique_ptr<TestMqttClient> client_;
  std::unique_ptr<testutil::Process> service_;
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
