#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/interfaces.h"
#include "adapter/state.h"
#include "common/error.h"

namespace kelvo::bus {
class MqttTransport;
}

namespace kelvo::adapter {

// What is needed to create a thing.
struct ThingSeed {
  // The thing's identity in the outside system; unique among the things.
  std::string id;
  // Additional information, stored with the thing and handed back to the
  // factory through ThingState::Info; a record's members are stored in the
  // order they have here.
  std::optional<nlohmann::ordered_json> info;
  // The address to use; empty allocates the next one.
  std::string custom_address;
};

// An ordered list of seeds whose IDs are unique.
class ThingSeeds : public std::vector<ThingSeed> {
 public:
  using std::vector<ThingSeed>::vector;

  bool Contains(std::string_view id) const;
  // A new list of every seed whose ID differs, in the same order.
  ThingSeeds Without(std::string_view id) const;
};

// The service's device adapter on the bus: it owns the live things, keeps
// their records in the adapter state and gives them one publisher.
//
// Locks: the adapter's read-write lock guards the live things and the
// initialized flag; the adapter state's lock is always taken after it. The
// factory's Create and a thing's SendInclusionReport, Connect and Disconnect
// run under the adapter's write lock, so they must not call adapter
// operations other than Name() and Address().
class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual std::string Address() const = 0;
  // Creates a thing for `seed`, whose ID must not be stored yet; publishes
  // its inclusion report.
  virtual Status CreateThing(const ThingSeed& seed) = 0;
  // Destroys every stored thing, each with its exclusion report.
  virtual Status DestroyAllThings() = 0;
  // Destroys the thing at `address`; the exclusion report is published also
  // when no thing has the address.
  virtual Status DestroyThingByAddress(std::string_view address) = 0;
  // Destroys the thing stored under `id`; nothing happens for an unknown ID.
  virtual Status DestroyThingByID(std::string_view id) = 0;
  // Makes the stored things equal to `seeds`: destroys the stored things
  // that are not seeded and creates the seeded ones that are not stored.
  // Things both stored and seeded keep their records; once the adapter is
  // initialized, such a record without a live thing (its creation failed
  // after it was stored) is brought to life as InitializeThings would, and
  // the call fails while that cannot be done. Seeds that repeat an ID are
  // refused before anything changes.
  virtual Status EnsureThings(const ThingSeeds& seeds) = 0;
  // The stored ID of the thing at `address`.
  virtual std::optional<std::string> ExchangeAddress(std::string_view address) const = 0;
  // The stored address of the thing with `id`.
  virtual std::optional<std::string> ExchangeID(std::string_view id) const = 0;
  // Brings every stored thing to life, all or nothing; does nothing once it
  // succeeded. A live thing made before (by CreateThing or EnsureThings) is
  // disconnected and replaced by the new one.
  virtual Status InitializeThings() = 0;
  virtual bool IsInitialized() const = 0;
  virtual std::string Name() const = 0;
  // Publishes "evt.network.all_nodes_report" with every live thing's
  // connectivity report.
  virtual Status SendConnectivityReport() = 0;
  virtual std::shared_ptr<Service> ServiceByTopic(std::string_view topic) const = 0;
  // The services named `name` of every live thing ("" means all).
  virtual std::vector<std::shared_ptr<Service>> Services(std::string_view name) const = 0;
  virtual std::shared_ptr<Thing> ThingByAddress(std::string_view address) const = 0;
  // The live thing whose stored record has `id`.
  virtual std::shared_ptr<Thing> ThingByID(std::string_view id) const = 0;
  // The first live thing with a service for `topic`.
  virtual std::shared_ptr<Thing> ThingByTopic(std::string_view topic) const = 0;
  // Every live thing, in no defined order.
  virtual std::vector<std::shared_ptr<Thing>> Things() const = 0;
};

// An adapter that publishes through `transport`, not initialized and without
// live things.
std::shared_ptr<Adapter> NewAdapter(std::shared_ptr<bus::MqttTransport> transport,
                                    std::shared_ptr<ThingFactory> factory,
                                    std::shared_ptr<State> state, std::string name,
                                    std::string address);
// The same with a publisher of the caller's.
std::shared_ptr<Adapter> NewAdapter(std::shared_ptr<Publisher> publisher,
                                    std::shared_ptr<ThingFactory> factory,
                                    std::shared_ptr<State> state, std::string name,
                                    std::string address);

}  // namespace kelvo::adapter
