/*
 * Keeps two views of the things in step: the stored records in the state, and the live objects in
 * a map keyed by address. Changes hold the adapter's lock exclusively while private steps store a
 * record, have the factory build the thing, announce it, then register and connect it. Lookups
 * take the lock shared, and a lookup by ID goes through the record to reach the address. A record
 * can exist without a live thing, before initialization or after a creation that failed halfway;
 * InitializeThings and EnsureThings bring such records to life through the same step.
 */
#include "adapter/adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "adapter/publisher.h"
#include "bus/message.h"
#include "common/json_writer.h"

namespace kelvo::adapter {

// A linear scan over the IDs. EnsureThings runs it once per stored record, so its cost grows with
// records times seeds.
bool ThingSeeds::Contains(std::string_view id) const {
  return std::any_of(begin(), end(), [id](const ThingSeed& s) { return s.id == id; });
}

// The list itself stays untouched. EnsureThings assigns the result back to its own working copy,
// passing an ID held in a separate string, so the view does not depend on the list being replaced.
ThingSeeds ThingSeeds::Without(std::string_view id) const {
  ThingSeeds out;
  std::copy_if(begin(), end(), std::back_inserter(out),
               [id](const ThingSeed& s) { return s.id != id; });
  return out;
}

namespace {

constexpr char kExclusionReportType[] = "evt.thing.exclusion_report";
constexpr char kAllNodesReportType[] = "evt.network.all_nodes_report";

// Public operations take mu_, and the private steps expect it to be held already.
// std::shared_mutex is not recursive, so a private step must not call a public operation that
// locks.
class AdapterImpl : public Adapter {
 public:
  AdapterImpl(std::shared_ptr<Publisher> publisher, std::shared_ptr<ThingFactory> factory,
              std::shared_ptr<State> state, std::string name, std::string address)
      : publisher_(std::move(publisher)),
        factory_(std::move(factory)),
        state_(std::move(state)),
        name_(std::move(name)),
        address_(std::move(address)) {}

  std::string Address() const override { return address_; }
  std::string Name() const override { return name_; }

  // A failure after the record was stored leaves that record behind without a live thing. A later
  // InitializeThings, or EnsureThings with the same ID, picks it up.
  Status CreateThing(const ThingSeed& seed) override {
    std::unique_lock lock(mu_);
    if (Status st = Create(seed); !st) {
      return Fail(fmt::format("adapter: failed to create thing with ID {}", seed.id), st.error());
    }
    return Ok();
  }

  // Stops at the first failure: things handled before it are gone, later ones keep their records.
  // The initialized flag is not reset.
  Status DestroyAllThings() override {
    std::unique_lock lock(mu_);
    for (const auto& record : state_->All()) {
      // Copied before Destroy removes the record, because the error text below still needs the ID.
      const std::string id = record->ID();
      if (Status st = Destroy(record->Address()); !st) {
        return Fail(fmt::format("adapter: failed to destroy thing with ID {}", id), st.error());
      }
    }
    things_.clear();
    return Ok();
  }

  Status DestroyThingByAddress(std::string_view address) override {
    std::unique_lock lock(mu_);
    return Destroy(std::string(address));
  }

  // Unlike destruction by address, an ID without a record returns early, so no exclusion report
  // goes out.
  Status DestroyThingByID(std::string_view id) override {
    std::unique_lock lock(mu_);
    std::shared_ptr<ThingState> record = state_->ByID(id);
    if (!record) return Ok();
    return Destroy(record->Address());
  }

  // Sorts the stored records into kept and unwanted, then destroys, revives and creates in that
  // order. With records A and C and seeds A and B, A is kept, C destroyed and B created. The info
  // of a kept record is not updated from its seed. A failure ends the call, and the steps done
  // until then stay done.
  Status EnsureThings(const ThingSeeds& seeds) override {
    std::unique_lock lock(mu_);
    // The views point into the caller's seeds, which do not change during the call. A second
    // insert of the same ID reports false, before anything is stored or destroyed.
    std::set<std::string_view> ids;
    for (const ThingSeed& seed : seeds) {
      if (!ids.insert(seed.id).second) {
        return Fail(fmt::format("adapter: thing ID {} is seeded more than once", seed.id));
      }
    }
    // Shrinks with each record that matches a seed, so what is left after the loop are the seeds
    // without a record.
    ThingSeeds remaining = seeds;
    std::vector<std::string> unwanted;
    // Kept records without a live thing: a creation that failed after its
    // record was stored. Before initialization InitializeThings brings them.
    std::vector<std::shared_ptr<ThingState>> dormant;
    for (const auto& record : state_->All()) {
      const std::string id = record->ID();
      if (remaining.Contains(id)) {
        remaining = remaining.Without(id);
        if (initialized_ && !things_.contains(record->Address())) dormant.push_back(record);
      } else {
        unwanted.push_back(record->Address());
      }
    }
    // Must come before the creations: a new seed may bring the custom address of an unwanted
    // thing, and destroying that address afterwards would take the new live thing with it.
    for (const std::string& address : unwanted) {
      if (Status st = Destroy(address); !st) {
        return Fail(fmt::format("adapter: failed to destroy thing with address {}", address),
                    st.error());
      }
    }
    for (const auto& record : dormant) {
      Result<std::shared_ptr<Thing>> thing = Revive(record);
      if (!thing) {
        return Fail(fmt::format("adapter: failed to restore thing with ID {}", record->ID()),
                    thing.error());
      }
      // Registered one by one, so things revived before a later failure stay live, in contrast to
      // InitializeThings.
      Register(std::move(*thing));
    }
    for (const ThingSeed& seed : remaining) {
      if (Status st = Create(seed); !st) {
        return Fail(fmt::format("adapter: failed to create thing with ID {}", seed.id), st.error());
      }
    }
    return Ok();
  }

  // Answers from the stored records, so it also works for a thing that is not live.
  std::optional<std::string> ExchangeAddress(std::string_view address) const override {
    std::shared_lock lock(mu_);
    std::shared_ptr<ThingState> record = state_->ByAddress(address);
    if (!record) return std::nullopt;
    return record->ID();
  }

  std::optional<std::string> ExchangeID(std::string_view id) const override {
    std::shared_lock lock(mu_);
    std::shared_ptr<ThingState> record = state_->ByID(id);
    if (!record) return std::nullopt;
    return record->Address();
  }

  // Works in two passes. A failure while building returns before the map or the flag is touched,
  // and the things built so far are dropped; a retry builds them again. Inclusion reports already
  // published by then are not taken back.
  Status InitializeThings() override {
    std::unique_lock lock(mu_);
    if (initialized_) return Ok();
    std::vector<std::shared_ptr<Thing>> created;
    for (const auto& record : state_->All()) {
      Result<std::shared_ptr<Thing>> thing = Revive(record);
      if (!thing) return Fail(thing.error());
      created.push_back(std::move(*thing));
    }
    // Register returns no error, so once this pass begins the flag will be set for the whole set.
    for (auto& thing : created) Register(std::move(thing));
    initialized_ = true;
    return Ok();
  }

  bool IsInitialized() const override {
    std::shared_lock lock(mu_);
    return initialized_;
  }

  Status SendConnectivityReport() override {
    // The lock is held only while collecting: asking the connectors may take
    // a while.
    std::vector<std::shared_ptr<Thing>> things = Things();
    // Works on the copied list without the lock. A thing destroyed in the meantime is kept alive
    // by its shared pointer and may still appear in the report.
    JsonWriter w;
    // With no live things the value is JSON null, not an empty array.
    if (things.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& thing : things) thing->ConnectivityReport().WriteJson(w);
      w.EndArray();
    }
    Result<std::string> value = w.Finish();
    if (!value) return Fail(value.error());
    return publisher_->PublishAdapterMessage(
        bus::NewObjectMessage(kAllNodesReportType, name_, bus::RawJson{std::move(*value)}));
  }

  // Asks the things in address order, compared as strings, so "10" comes before "2"; the first
  // match wins.
  std::shared_ptr<Service> ServiceByTopic(std::string_view topic) const override {
    std::shared_lock lock(mu_);
    for (const auto& [address, thing] : things_) {
      if (auto service = thing->ServiceByTopic(topic)) return service;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<Service>> Services(std::string_view name) const override {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<Service>> out;
    for (const auto& [address, thing] : things_) {
      auto services = thing->Services(name);
      out.insert(out.end(), services.begin(), services.end());
    }
    return out;
  }

  std::shared_ptr<Thing> ThingByAddress(std::string_view address) const override {
    std::shared_lock lock(mu_);
    auto it = things_.find(std::string(address));
    return it == things_.end() ? nullptr : it->second;
  }

  // Null has two causes: no record has the ID, or the record has no live thing yet.
  std::shared_ptr<Thing> ThingByID(std::string_view id) const override {
    std::shared_lock lock(mu_);
    std::shared_ptr<ThingState> record = state_->ByID(id);
    if (!record) return nullptr;
    auto it = things_.find(record->Address());
    return it == things_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Thing> ThingByTopic(std::string_view topic) const override {
    std::shared_lock lock(mu_);
    for (const auto& [address, thing] : things_) {
      if (thing->ServiceByTopic(topic)) return thing;
    }
    return nullptr;
  }

  // Copies the shared pointers, so callers can use the things after the lock is released.
  std::vector<std::shared_ptr<Thing>> Things() const override {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<Thing>> out;
    out.reserve(things_.size());
    for (const auto& [address, thing] : things_) out.push_back(thing);
    return out;
  }

 private:
  // The steps below run under the write lock.

  Result<std::shared_ptr<Thing>> MakeThing(std::shared_ptr<ThingState> record) {
    // The factory receives this adapter while mu_ is held exclusively, so calling a locking
    // operation on it from there would deadlock.
    Result<std::shared_ptr<Thing>> thing = factory_->Create(*this, publisher_, std::move(record));
    // Turns a successful result holding a null pointer into an error, so that callers can
    // dereference what they get.
    if (thing && !*thing) return Fail("adapter: the factory made no thing");
    return thing;
  }

  // Builds the live thing of a stored record and announces it unless its
  // inclusion report is unchanged; registering it is left to the caller.
  Result<std::shared_ptr<Thing>> Revive(const std::shared_ptr<ThingState>& record) {
    const std::string address = record->Address();
    Result<std::shared_ptr<Thing>> thing = MakeThing(record);
    if (!thing) {
      return Fail(fmt::format("adapter: failed to create thing with address {}", address),
                  thing.error());
    }
    // False means unforced: an unchanged report is skipped, and that still counts as success here.
    if (Result<bool> sent = (*thing)->SendInclusionReport(false); !sent) {
      return Fail(fmt::format("adapter: failed to send inclusion report for thing with address {}",
                              address),
                  sent.error());
    }
    return thing;
  }

  // A live thing already at the address is disconnected before it is
  // replaced, so that no connector is left running for a thing nobody holds.
  void Register(std::shared_ptr<Thing> thing) {
    // For a new address operator[] first makes a null entry, so replaced is null and nothing is
    // disconnected. Otherwise the old thing is disconnected before the new one connects.
    std::shared_ptr<Thing> replaced = std::exchange(things_[thing->Address()], thing);
    if (replaced && replaced != thing) replaced->Disconnect();
    thing->Connect();
  }

  // Stores the seed's record, allocating an address unless the seed brings
  // one; the handle on the stored record.
  Result<std::shared_ptr<ThingState>> CreateState(const ThingSeed& seed) {
    ThingRecord record;
    record.id = seed.id;
    record.address = seed.custom_address;
    if (record.address.empty()) {
      Result<std::string> address = state_->AllocateAddress();
      if (!address) {
        return Fail(
            fmt::format("adapter: failed to accquire a new address for thing with ID {}", seed.id),
            address.error());
      }
      record.address = std::move(*address);
    }
    if (seed.info) {
      // A trial encoding: info that cannot be written as JSON fails here, before the record is
      // added. An address allocated above is spent all the same.
      if (Result<std::string> encoded = WriteJson(*seed.info); !encoded) {
        return Fail(fmt::format("adapter: failed to marshal additional information associated "
                                "with thing with ID {}",
                                seed.id),
                    encoded.error());
      }
      record.info = *seed.info;
    }
    if (Status st = state_->Add(std::move(record)); !st) {
      return Fail(fmt::format("adapter: failed to persist state of thing with ID {}", seed.id),
                  st.error());
    }
    // The record was moved into the state, so the handle is looked up again by the seed's ID.
    std::shared_ptr<ThingState> handle = state_->ByID(seed.id);
    if (!handle) return Fail("adapter: the stored record cannot be found");
    return handle;
  }

  // The order matters: the record is stored first because the thing is built on its handle, and
  // registration comes last, so a thing whose announcement failed is neither findable nor
  // connected.
  Status Create(const ThingSeed& seed) {
    Result<std::shared_ptr<ThingState>> record = CreateState(seed);
    if (!record) {
      return Fail(fmt::format("adapter: failed to create state for thing with ID {}", seed.id),
                  record.error());
    }
    Result<std::shared_ptr<Thing>> thing = MakeThing(std::move(*record));
    if (!thing) {
      return Fail(fmt::format("adapter: failed to create thing with ID {}", seed.id),
                  thing.error());
    }
    if (Result<bool> sent = (*thing)->SendInclusionReport(true); !sent) {
      return Fail(fmt::format("adapter: failed to add thing with ID {} to the adapter", seed.id),
                  sent.error());
    }
    Register(std::move(*thing));
    return Ok();
  }

  // Removes the record, then the live thing, then publishes the report. If removing the record
  // fails, the live thing stays; if the report fails, both are already gone. Either part may be
  // missing, and the report is sent regardless.
  Status Destroy(const std::string& address) {
    if (std::shared_ptr<ThingState> record = state_->ByAddress(address)) {
      const std::string id = record->ID();
      if (Status st = state_->Remove(id); !st) {
        return Fail(fmt::format("adapter: failed to remove state for thing with ID {}", id),
                    st.error());
      }
    }
    if (auto it = things_.find(address); it != things_.end()) {
      // Moved out before the erase, which would otherwise drop the map's reference before
      // Disconnect can be called.
      std::shared_ptr<Thing> thing = std::move(it->second);
      things_.erase(it);
      thing->Disconnect();
    }
    Result<std::string> report = records::ThingExclusionReport{address}.SerializeToJson();
    // A failed serialization is turned into a Status too, so both failures share the error text
    // below.
    Status st = report ? publisher_->PublishAdapterMessage(bus::NewObjectMessage(
                             kExclusionReportType, name_, bus::RawJson{std::move(*report)}))
                       : Status(Fail(report.error()));
    if (!st) {
      return Fail(fmt::format("adapter: failed to send exclusion report for thing with address {}",
                              address),
                  st.error());
    }
    return Ok();
  }

  const std::shared_ptr<Publisher> publisher_;
  const std::shared_ptr<ThingFactory> factory_;
  const std::shared_ptr<State> state_;
  const std::string name_;
  const std::string address_;

  // Guards things_ and initialized_; taken before the adapter state's lock.
  mutable std::shared_mutex mu_;
  // Keyed by address, not by ID; iteration follows the string order of the addresses.
  std::map<std::string, std::shared_ptr<Thing>> things_;
  // Set by InitializeThings and not cleared again. While false, EnsureThings leaves kept records
  // without a live thing alone.
  bool initialized_ = false;
};

}  // namespace

std::shared_ptr<Adapter> NewAdapter(std::shared_ptr<bus::MqttTransport> transport,
                                    std::shared_ptr<ThingFactory> factory,
                                    std::shared_ptr<State> state, std::string name,
                                    std::string address) {
  // The name and address are passed without std::move because the call below still needs them.
  auto publisher = NewPublisher(std::move(transport), name, address);
  return NewAdapter(std::move(publisher), std::move(factory), std::move(state), std::move(name),
                    std::move(address));
}

std::shared_ptr<Adapter> NewAdapter(std::shared_ptr<Publisher> publisher,
                                    std::shared_ptr<ThingFactory> factory,
                                    std::shared_ptr<State> state, std::string name,
                                    std::string address) {
  return std::make_shared<AdapterImpl>(std::move(publisher), std::move(factory), std::move(state),
                                       std::move(name), std::move(address));
}

}  // namespace kelvo::adapter
