#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bounded_queue.h"

struct mosquitto;

namespace kelvo::testutil {

// A plain MQTT client for tests: publishes raw bytes and collects what
// arrives on its subscriptions. Not connected until Connect(). Every call
// waits for the broker's answer (bounded) and reports failures as assertion
// results.
class TestMqttClient {
 public:
  struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
  };

  explicit TestMqttClient(std::string uri, std::string client_id = "");
  ~TestMqttClient();
  TestMqttClient(const TestMqttClient&) = delete;
  TestMqttClient& operator=(const TestMqttClient&) = delete;

  ::testing::AssertionResult Connect();
  ::testing::AssertionResult Disconnect();
  ::testing::AssertionResult Subscribe(const std::string& topic, int qos = 1);
  ::testing::AssertionResult Unsubscribe(const std::string& topic);
  // Publishes and waits until the broker has taken the message (QoS 1 and 2)
  // or it was written (QoS 0).
  ::testing::AssertionResult Publish(const std::string& topic, std::string_view payload,
                                     int qos = 1, bool retained = false);

  // The next message received, or nothing after `timeout`.
  std::optional<Received> WaitMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Messages received and not yet taken.
  std::size_t Pending() const { return received_->Size(); }

  const std::string& ClientId() const { return client_id_; }

 private:
  // Waits for the answer to the request `mid` (or for a connection change).
  ::testing::AssertionResult AwaitAck(int mid, std::string_view what);

  std::string uri_;
  std::string client_id_;
  std::shared_ptr<BoundedQueue<Received>> received_;
  mosquitto* client_ = nullptr;
  bool loop_started_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> connack_;
  bool connected_ = false;
  std::map<int, bool> acks_;  // mid -> answered
};

}  // namespace kelvo::testutil
