#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/reports.h"
#include "adapter/records/service.h"
#include "bus/message.h"
#include "common/error.h"

namespace kelvo::storage {
class JsonModel;
}

// The small interfaces that the parts of the device adapter implement for
// each other: the adapter holds things and their stored state and publishes
// through one publisher; a thing holds services and a connector; services
// publish through the publisher; a factory makes things.
namespace kelvo::adapter {

class Adapter;
class Service;
class Thing;

// The one path of every event of the adapter, its things and their services
// to the bus.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes `message` as an event of the adapter itself.
  virtual Status PublishAdapterMessage(bus::VexaMessage message) = 0;
  // Publishes `message` as an event of `service`, on the service's topic.
  virtual Status PublishServiceMessage(const Service& service, bus::VexaMessage message) = 0;
  // Publishes `message` as an event of the adapter that concerns `thing`.
  virtual Status PublishThingMessage(const Thing& thing, bus::VexaMessage message) = 0;
};

// A live service of a thing.
class Service {
 public:
  virtual ~Service() = default;
  // The service name of its description, such as "water_heater".
  virtual std::string Name() const = 0;
  // Publishes `message` as an event of this service.
  virtual Status SendMessage(bus::VexaMessage message) = 0;
  // The description; it does not change once the service is built.
  virtual records::Service Description() const = 0;
  // The description's "address", such as
  // /rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1.
  virtual std::string Topic() const = 0;
};

// A handle on one stored thing record. Handles on the same record share it.
class ThingState {
 public:
  virtual ~ThingState() = default;
  // The thing's address on the adapter.
  virtual std::string Address() const = 0;
  // The checksum of the last published inclusion report; 0 before the first.
  virtual uint32_t GetInclusionChecksum() const = 0;
  // The thing's identity in the outside system.
  virtual std::string ID() const = 0;
  // Hands the stored additional information to `decode`; succeeds without
  // calling it when the record has none.
  virtual Status Info(const records::JsonDecoder& decode) const = 0;
  Status Info(storage::JsonModel& target) const;
  // Stores the checksum and persists it.
  virtual Status SetInclusionChecksum(uint32_t checksum) = 0;
  // Stores `value` as the thing's state and persists it; a record's members
  // are stored in the order they have in `value`.
  virtual Status SetState(const nlohmann::ordered_json& value) = 0;
  Status SetState(const storage::JsonModel& value);
  // Hands the stored state to `decode`; succeeds without calling it when the
  // record has none.
  virtual Status State(const records::JsonDecoder& decode) const = 0;
  Status State(storage::JsonModel& target) const;
};

// One device on the adapter.
class Thing {
 public:
  virtual ~Thing() = default;
  // The inclusion report's "address".
  virtual std::string Address() const = 0;
  // Told when the thing has been registered with the adapter.
  virtual void Connect() = 0;
  // A new connectivity report, from the inclusion report and the connector.
  virtual records::ConnectivityReport ConnectivityReport() = 0;
  // Told when the thing has been removed from the adapter.
  virtual void Disconnect() = 0;
  // The thing's description; it does not change once the thing is built.
  virtual std::shared_ptr<const records::ThingInclusionReport> InclusionReport() const = 0;
  // Each returns whether it published.
  virtual Result<bool> SendConnectivityReport(bool force) = 0;
  virtual Result<bool> SendInclusionReport(bool force) = 0;
  virtual Status SendPingReport() = 0;
  // The service whose topic `topic` ends with, or nullptr.
  virtual std::shared_ptr<Service> ServiceByTopic(std::string_view topic) const = 0;
  // The services named `name`, or all of them when `name` is empty.
  virtual std::vector<std::shared_ptr<Service>> Services(std::string_view name) const = 0;
};

// Builds the live thing for one stored thing record. Runs while the adapter
// holds its write lock: it may use the adapter's Name() and Address() but no
// other adapter operation, and must not keep the reference.
class ThingFactory {
 public:
  virtual ~ThingFactory() = default;
  virtual Result<std::shared_ptr<Thing>> Create(Adapter& adapter,
                                                std::shared_ptr<Publisher> publisher,
                                                std::shared_ptr<ThingState> state) = 0;
};

// Tells whether a thing's device is reachable and pings it.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual records::ConnectivityDetails Connectivity() = 0;
  virtual records::PingDetails Ping() = 0;
};

// A connector that is told when its thing is registered with the adapter and
// removed from it.
class ControllableConnector : public Connector {
 public:
  virtual void Connect(Thing& thing) = 0;
  virtual void Disconnect(Thing& thing) = 0;
};

}  // namespace kelvo::adapter
