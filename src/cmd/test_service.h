#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus/message.h"
#include "cmd/test_cloud.h"
#include "testutil/mqtt_client.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelvo::testutil {

// The built service in a work folder of its own, pointed at the test world
// (Cloud), and a test client on the broker: the base of the end-to-end
// fixtures. A fixture keeps what it needs of the traffic through OnSent and
// OnReceived.
class ServiceFixture : public ::testing::Test {
 protected:
  // `subscriptions`: what the test client listens to.
  explicit ServiceFixture(std::vector<std::string> subscriptions = {"pt:j1/mt:evt/#"},
                          int end_signal = SIGTERM)
      : subscriptions_(std::move(subscriptions)), end_signal_(end_signal) {}

  // Checks the world, clears the simulator's faults, copies the shipped
  // manifest into the work folder, takes the world's defaults into
  // defaults_ and connects the test client.
  void SetUp() override;
  // Ends a service still running, with the fixture's end signal.
  void TearDown() override;

  // Writes defaults_ as the shipped defaults and starts the service with
  // `env`; it must report itself started within 30 s.
  void Start(const std::vector<std::string>& env = Cloud::Get().ServiceEnv());
  // SIGTERM: the service must exit 0 within 15 s.
  void Stop();

  // Publishes `message` on `topic`.
  void Send(const std::string& topic, const bus::VexaMessage& message);
  // An object command to the adapter.
  void SendObject(const std::string& type, const std::string& json);
  // The next envelope of `type` on `topic`; whatever arrives on the way is
  // handed to OnReceived too. Null when none comes within `timeout`.
  std::shared_ptr<bus::VexaMessage> Expect(
      const std::string& topic, const std::string& type,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A message's object value; null (and a failure) for no message.
  static nlohmann::json Value(const std::shared_ptr<bus::VexaMessage>& m);

  // Every payload the test publishes.
  virtual void OnSent(const std::string& /*payload*/) {}
  // Every message the test client receives; `decoded` is null when it is
  // no envelope.
  virtual void OnReceived(const TestMqttClient::Received& /*received*/,
                          const bus::VexaMessage* /*decoded*/) {}

  TempDir dir_;
  nlohmann::json defaults_;
  std::unique_ptr<TestMqttClient> client_;
  std::unique_ptr<Process> service_;

 private:
  std::vector<std::string> subscriptions_;
  int end_signal_;
};

}  // namespace kelvo::testutil
