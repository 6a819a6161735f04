/*
 * Drives one service process per test against the shared Cloud. SetUp prepares the folder, the
 * defaults and the MQTT client but leaves the service off, so that a derived fixture can still
 * edit defaults_ before it calls Start. Tests then publish with Send and read the answers with
 * Expect, which both pass the traffic to the OnSent and OnReceived hooks.
 */
#include "cmd/test_service.h"

#include <filesystem>

namespace kelvo::testutil {

using namespace std::chrono_literals;

void ServiceFixture::SetUp() {
  ASSERT_TRUE(Cloud::Get().Ready());
  // The simulator outlives each test, so a fault set by an earlier one would otherwise still be
  // active here.
  ASSERT_TRUE(Cloud::Get().Control("/sim/ok"));
  defaults_ = Cloud::Get().ServiceDefaults(KELVO_DEFAULTS_DIR);
  std::filesystem::create_directories(dir_.Path() + "/defaults");
  std::filesystem::copy_file(std::string(KELVO_DEFAULTS_DIR) + "/app-manifest.json",
                             dir_.Path() + "/defaults/app-manifest.json");
  client_ = std::make_unique<TestMqttClient>(Cloud::Get().broker.Uri());
  ASSERT_TRUE(client_->Connect());
  // Subscribed before Start runs, so that the events a service publishes while starting are not
  // missed.
  for (const auto& topic : subscriptions_) ASSERT_TRUE(client_->Subscribe(topic));
}

void ServiceFixture::TearDown() {
  // The service is null when set-up failed before Start, and no longer running after Stop.
  if (service_ && service_->Running()) {
    service_->Signal(end_signal_);
    service_->WaitExit(10s);
  }
}

void ServiceFixture::Start(const std::vector<std::string>& env) {
  dir_.WriteFile("defaults/config.json", defaults_.dump(1, '\t'));
  service_ = std::make_unique<Process>(KELVO_BINARY, dir_.Path(), env);
  ASSERT_TRUE(service_->Start());
  ASSERT_TRUE(service_->WaitForLine("application: the application is started", 30s))
      << service_->Output();
}

void ServiceFixture::Stop() {
  ASSERT_TRUE(service_->Signal(SIGTERM));
  ASSERT_EQ(service_->WaitExit(15s), std::optional<int>(0)) << service_->Output();
}

void ServiceFixture::Send(const std::string& topic, const bus::VexaMessage& message) {
  auto json = message.SerializeToJson();
  ASSERT_TRUE(json.has_value());
  OnSent(*json);
  ASSERT_TRUE(client_->Publish(topic, *json));
}

void ServiceFixture::SendObject(const std::string& type, const std::string& json) {
  Send(kAdapterCmd, bus::NewObjectMessage(type, "kelvo", bus::RawJson{json}));
}

std::shared_ptr<bus::VexaMessage> ServiceFixture::Expect(const std::string& topic,
                                                         const std::string& type,
                                                         std::chrono::milliseconds timeout) {
  // One deadline covers the whole search: with 20 s and an unrelated message after 15 s, the next
  // wait gets at most 5 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return nullptr;
    auto received = client_->WaitMessage(left);
    if (!received) return nullptr;
    auto decoded = bus::NewMessageFromBytes(received->payload);
    OnReceived(*received, decoded.message.get());
    if (!decoded.message) continue;
    // A message that does not match is consumed, and a later call cannot find it. Successive calls
    // must therefore follow the order in which the messages arrive.
    if (received->topic == topic && decoded.message->type == type) return decoded.message;
  }
}

nlohmann::json ServiceFixture::Value(const std::shared_ptr<bus::VexaMessage>& m) {
  EXPECT_NE(m, nullptr);
  if (!m) return nullptr;
  return nlohmann::json::parse(m->GetRawObjectValue());
}

}  // namespace kelvo::testutil
