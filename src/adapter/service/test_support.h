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
#include "testutil/bus_test.h"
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
class BrokerRouteTest : public testutil::BusTest {
 protected:
  void SetUp() override {
    StartBus("service-test", {"pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/#"}, {"pt:j1/mt:evt/rt:dev/#"});
  }

  testutil::TempDir dir_;
};

}  // namespace kelvo::adapter::service::testsupport
