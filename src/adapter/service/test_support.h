#pragma once

// Test helpers shared by the tests of the service kinds: commands as the
// router hands them over, things made of the test's own services, and a real
// broker with the adapter's transport and a router for end-to-end runs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/interfaces.h"
#include "adapter/state.h"
#include "adapter/test_doubles.h"
#include "adapter/thing.h"
#include "bus/address.h"
#include "bus/message.h"
#include "bus/transport.h"
#include "router/router.h"
#include "testutil/broker.h"
#include "testutil/mqtt_client.h"
#include "testutil/temp_dir.h"

namespace kelvo::adapter::service::testsupport {

// The topic of a command to `service` of the thing at `thing_address`.
inline std::string CommandTopic(std::string_view service, std::string_view thing_address) {
  return fmt::format("pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:{}/ad:{}", service, thing_address);
}

// The topic the events of `service` of the thing at `thing_address` go to.
inline std::string EventTopic(std::string_view service, std::string_view thing_address) {
  return fmt::format("pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:{}/ad:{}", service, thing_address);
}

// A received command as the router hands it to a handler.
inline bus::Message Command(std::string_view service_on_topic, std::string_view thing_address,
                            bus::VexaMessage payload) {
  bus::Message message;
  message.topic = CommandTopic(service_on_topic, thing_address);
  message.addr = bus::NewAddressFromString(message.topic).value();
  message.payload = std::make_shared<bus::VexaMessage>(std::move(payload));
  return message;
}

// The "msg" of the error report a handler answered with; "" when it answered
// nothing, "<not an error report>" for any other answer.
inline std::string ErrorText(const std::optional<bus::Message>& answer) {
  if (!answer) return "";
  if (!answer->payload || answer->payload->type != "evt.error.report" ||
      !answer->payload->properties || !answer->payload->properties->contains("msg")) {
    return "<not an error report>";
  }
  return answer->payload->properties->at("msg");
}

// Makes things whose services the test builds, for the thing's address and
// the adapter's publisher.
class ServicesFactory : public ThingFactory {
 public:
  using MakeServices = std::function<std::vector<std::shared_ptr<Service>>(
      std::shared_ptr<Publisher> publisher, const std::string& thing_address)>;

  explicit ServicesFactory(MakeServices make) : make_(std::move(make)) {}

  Result<std::shared_ptr<Thing>> Create(Adapter&, std::shared_ptr<Publisher> publisher,
                                        std::shared_ptr<ThingState> state) override {
    const std::string address = state->Address();
    auto report = std::make_shared<records::ThingInclusionReport>();
    report->address = address;
    ThingSetup setup;
    setup.connector = std::make_shared<fakes::FakeConnector>();
    setup.inclusion_report = report;
    auto services = make_(publisher, address);
    return NewThing(std::move(publisher), std::move(state), std::move(setup), std::move(services));
  }

 private:
  MakeServices make_;
};

// An adapter "kelvo" at "1" over a fresh state whose things are made by
// `factory`, initialized, with one thing for each of `ids` (addresses "1",
// "2", ...).
// `sink` is a Publisher or the MQTT transport.
template <typename Sink>
std::shared_ptr<Adapter> NewTestAdapter(std::shared_ptr<Sink> sink,
                                        std::shared_ptr<ThingFactory> factory,
                                        const testutil::TempDir& dir,
                                        std::vector<std::string> ids) {
  auto state = NewState(dir.Path());
  EXPECT_TRUE(state.has_value());
  if (!state) return nullptr;
  auto adapter = NewAdapter(std::move(sink), std::move(factory), *state, "kelvo", "1");
  EXPECT_TRUE(adapter->InitializeThings().has_value());
  for (auto& id : ids) EXPECT_TRUE(adapter->CreateThing({std::move(id), std::nullopt, ""}));
  return adapter;
}

// A real broker, the service's transport subscribed to the adapter's device
// commands, a router of the test's routes and a client that sends commands
// and sees every device event.
class BrokerRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new testutil::Broker();
    ASSERT_TRUE(broker_->Start());
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(broker_, nullptr);
    transport_ = bus::NewMqttTransport(broker_->Uri(), "service-test", "", "", true, 1, 1);
    ASSERT_TRUE(transport_->Start().has_value());
    ASSERT_TRUE(transport_->Subscribe("pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/#").has_value());
    client_ = std::make_unique<testutil::TestMqttClient>(broker_->Uri());
    ASSERT_TRUE(client_->Connect());
    ASSERT_TRUE(client_->Subscribe("pt:j1/mt:evt/rt:dev/#"));
  }

  void TearDown() override {
    if (router_) (void)router_->Stop();
    client_.reset();
    if (transport_) (void)transport_->Stop();
  }

  // Routes with one worker, so that commands are handled in sending order.
  void StartRouter(std::vector<router::Routing> routes) {
    router_ = router::NewRouter(transport_, "main_router", std::move(routes));
    router_->WithOptions(router::WithConcurrency(1));
    ASSERT_TRUE(router_->Start().has_value());
  }

  bus::VexaMessage Send(const std::string& topic, bus::VexaMessage request) {
    request.source = "hub";
    EXPECT_TRUE(client_->Publish(topic, request.SerializeToJson().value()));
    return request;
  }

  struct Received {
    std::string topic;
    bus::VexaMessage message;
  };

  // The next event, or none within 10 s.
  std::optional<Received> Next() {
    auto got = client_->WaitMessage(std::chrono::seconds(10));
    if (!got) return std::nullopt;
    auto decoded = bus::NewMessageFromBytes(got->payload);
    EXPECT_NE(decoded.message, nullptr) << got->payload;
    if (!decoded.message) return std::nullopt;
    return Received{got->topic, *decoded.message};
  }

  static testutil::Broker* broker_;
  testutil::TempDir dir_;
  std::shared_ptr<bus::MqttTransport> transport_;
  std::unique_ptr<testutil::TestMqttClient> client_;
  std::shared_ptr<router::Router> router_;
};

inline testutil::Broker* BrokerRouteTest::broker_ = nullptr;

}  // namespace kelvo::adapter::service::testsupport
