#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/message.h"
#include "bus/transport.h"
#include "router/router.h"
#include "testutil/broker.h"
#include "testutil/mqtt_client.h"

namespace kelvo::testutil {

// A real broker shared by the tests of a suite, the service's transport on
// it, a router of the test's routes and a plain client that plays the hub:
// it sends commands and sees the events it subscribed to.
//
// A test (or its fixture's SetUp) calls StartBus, then StartRouter when it
// routes; TearDown stops whatever was started, router first.
class BusTest : public ::testing::Test {
 protected:
  struct Received {
    std::string topic;
    bus::VexaMessage message;
  };

  static void SetUpTestSuite() {
    broker_ = new Broker();
    ASSERT_TRUE(broker_->Start());
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void TearDown() override {
    if (router_) (void)router_->Stop();
    router_.reset();
    client_.reset();
    if (transport_) (void)transport_->Stop();
  }

  // Connects the transport, subscribed to `subscriptions`, and the client,
  // subscribed to `client_topics`. A transport with a default source puts
  // it on what it publishes.
  void StartBus(const std::string& client_id, const std::vector<std::string>& subscriptions,
                const std::vector<std::string>& client_topics,
                const std::string& default_source = "") {
    ASSERT_NE(broker_, nullptr);
    transport_ = bus::NewMqttTransport(broker_->Uri(), client_id, "", "", true, 1, 1);
    if (!default_source.empty()) transport_->SetDefaultSource(default_source);
    ASSERT_TRUE(transport_->Start().has_value());
    for (const auto& topic : subscriptions) {
      ASSERT_TRUE(transport_->Subscribe(topic).has_value()) << topic;
    }
    client_ = std::make_unique<TestMqttClient>(broker_->Uri());
    ASSERT_TRUE(client_->Connect());
    for (const auto& topic : client_topics) ASSERT_TRUE(client_->Subscribe(topic)) << topic;
  }

  // Starts a router of `routes`; with one worker (the default) messages are
  // handled in the order they were sent.
  void StartRouter(std::vector<router::Routing> routes, size_t concurrency = 1) {
    router_ = router::NewRouter(transport_, "main_router", std::move(routes));
    router_->WithOptions(router::WithConcurrency(concurrency));
    ASSERT_TRUE(router_->Start().has_value());
  }

  // Publishes `request` from the hub on `topic` and returns it as sent.
  bus::VexaMessage Send(const std::string& topic, bus::VexaMessage request) {
    request.source = "hub";
    auto json = request.SerializeToJson();
    EXPECT_TRUE(json.has_value());
    if (json) {
      EXPECT_TRUE(client_->Publish(topic, *json));
    }
    return request;
  }

  // The next publication the client sees, decoded, or none within `timeout`.
  std::optional<Received> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto got = client_->WaitMessage(timeout);
    if (!got) return std::nullopt;
    auto decoded = bus::NewMessageFromBytes(got->payload);
    EXPECT_NE(decoded.message, nullptr) << got->payload;
    if (!decoded.message) return std::nullopt;
    return Received{got->topic, *decoded.message};
  }

  static inline Broker* broker_ = nullptr;
  std::shared_ptr<bus::MqttTransport> transport_;
  std::unique_ptr<TestMqttClient> client_;
  std::shared_ptr<router::Router> router_;
};

}  // namespace kelvo::testutil
