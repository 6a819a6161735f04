/*
 * Sends events to the bus by completing a message and handing it to the MQTT transport. Adapter
 * and thing messages share one helper that builds the bus address from the name and address given
 * at construction; a service message goes to the address parsed from the service's own topic.
 * Either way the message's service field is overwritten first, and a failure comes back with a
 * text naming the kind of report.
 */
#include "adapter/publisher.h"

#include <fmt/format.h>

#include <utility>

#include "bus/address.h"
#include "bus/transport.h"

namespace kelvo::adapter {
namespace {

class PublisherImpl : public Publisher {
 public:
  PublisherImpl(std::shared_ptr<bus::MqttTransport> transport, std::string name,
                std::string address)
      : transport_(std::move(transport)), name_(std::move(name)), address_(std::move(address)) {}

  Status PublishAdapterMessage(bus::VexaMessage message) override {
    if (Status st = PublishOnAdapterTopic(std::move(message)); !st) {
      return Fail("adapter: failed to publish an adapter report", st.error());
    }
    return Ok();
  }

  Status PublishServiceMessage(const Service& service, bus::VexaMessage message) override {
    const std::string topic = service.Topic();
    // Parsing comes first, so a topic that does not parse fails here and nothing reaches the
    // transport.
    Result<bus::Address> addr = bus::NewAddressFromString(topic);
    if (!addr) {
      return Fail(fmt::format("adapter: failed to parse a service topic {}", topic), addr.error());
    }
    // The topic form /rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1 has no message type part, so it is
    // filled in here.
    addr->msg_type = "evt";
    message.service = service.Name();
    if (Status st = transport_->Publish(*addr, std::move(message)); !st) {
      return Fail("adapter: failed to publish a service report", st.error());
    }
    return Ok();
  }

  // `thing` only supplies the address for the error text. The topic is the same for every thing,
  // so the message itself must say which one it concerns.
  Status PublishThingMessage(const Thing& thing, bus::VexaMessage message) override {
    if (Status st = PublishOnAdapterTopic(std::move(message)); !st) {
      return Fail(
          fmt::format("adapter: failed to publish a thing with address {} report", thing.Address()),
          st.error());
    }
    return Ok();
  }

 private:
  Status PublishOnAdapterTopic(bus::VexaMessage message) {
    bus::Address addr;
    addr.msg_type = "evt";
    addr.resource_type = "ad";
    addr.resource_name = name_;
    addr.resource_address = address_;
    message.service = name_;
    return transport_->Publish(addr, std::move(message));
  }

  const std::shared_ptr<bus::MqttTransport> transport_;
  const std::string name_;
  const std::string address_;
};

}  // namespace

std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<bus::MqttTransport> transport,
                                        std::string adapter_name, std::string adapter_address) {
  return std::make_shared<PublisherImpl>(std::move(transport), std::move(adapter_name),
                                         std::move(adapter_address));
}

}  // namespace kelvo::adapter
