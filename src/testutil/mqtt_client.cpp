#include "testutil/mqtt_client.h"

#include <mqtt/async_client.h>
#include <unistd.h>

#include <atomic>

namespace kelvo::testutil {
namespace {

constexpr std::chrono::seconds kOperationTimeout{10};
constexpr std::size_t kReceiveCapacity = 10000;

std::string NextClientId() {
  static std::atomic<int> counter{0};
  return "kelvo-test-client-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

::testing::AssertionResult Await(const mqtt::token_ptr& token, std::string_view what) {
  try {
    if (!token->wait_for(kOperationTimeout)) {
      return ::testing::AssertionFailure() << what << " timed out";
    }
  } catch (const mqtt::exception& e) {
    return ::testing::AssertionFailure() << what << " failed: " << e.what();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TestMqttClient::TestMqttClient(std::string uri, std::string client_id)
    : uri_(std::move(uri)),
      client_id_(client_id.empty() ? NextClientId() : std::move(client_id)),
      received_(std::make_shared<BoundedQueue<Received>>(kReceiveCapacity)),
      client_(std::make_unique<mqtt::async_client>(
          uri_, client_id_, mqtt::create_options(MQTTVERSION_3_1_1), nullptr)) {
  // The callback keeps its own reference to the queue: the client's thread
  // may still run it while this object is being destroyed.
  client_->set_message_callback([received = received_](mqtt::const_message_ptr msg) {
    received->TryPush(
        Received{msg->get_topic(), msg->get_payload_str(), msg->get_qos(), msg->is_retained()});
  });
}

TestMqttClient::~TestMqttClient() {
  try {
    if (client_->is_connected()) client_->disconnect()->wait_for(kOperationTimeout);
  } catch (const mqtt::exception&) {
  }
  try {
    client_->disable_callbacks();
  } catch (const mqtt::exception&) {
  }
}

::testing::AssertionResult TestMqttClient::Connect() {
  auto opts = mqtt::connect_options_builder()
                  .clean_session(true)
                  .mqtt_version(MQTTVERSION_3_1_1)
                  .connect_timeout(kOperationTimeout)
                  .finalize();
  try {
    return Await(client_->connect(opts), "connect to " + uri_);
  } catch (const mqtt::exception& e) {
    return ::testing::AssertionFailure() << "connect to " << uri_ << " failed: " << e.what();
  }
}

::testing::AssertionResult TestMqttClient::Disconnect() {
  try {
    return Await(client_->disconnect(), "disconnect");
  } catch (const mqtt::exception& e) {
    return ::testing::AssertionFailure() << "disconnect failed: " << e.what();
  }
}

::testing::AssertionResult TestMqttClient::Subscribe(const std::string& topic, int qos) {
  try {
    return Await(client_->subscribe(topic, qos), "subscribe to " + topic);
  } catch (const mqtt::exception& e) {
    return ::testing::AssertionFailure() << "subscribe to " << topic << " failed: " << e.what();
  }
}

::testing::AssertionResult TestMqttClient::Unsubscribe(const std::string& topic) {
  try {
    return Await(client_->unsubscribe(topic), "unsubscribe from " + topic);
  } catch (const mqtt::exception& e) {
    return ::testing::AssertionFailure() << "unsubscribe from " << topic << " failed: " << e.what();
  }
}

::testing::AssertionResult TestMqttClient::Publish(const std::string& topic,
                                                   std::string_view payload, int qos,
                                                   bool retained) {
  try {
    auto token = client_->publish(topic, payload.data(), payload.size(), qos, retained);
    return Await(token, "publish to " + topic);
  } catch (const mqtt::exception& e) {
    return ::testing::AssertionFailure() << "publish to " << topic << " failed: " << e.what();
  }
}

std::optional<TestMqttClient::Received> TestMqttClient::WaitMessage(
    std::chrono::milliseconds timeout) {
  return received_->PopFor(timeout);
}

}  // namespace kelvo::testutil
