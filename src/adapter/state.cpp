/*
 * Keeps the adapter's things and its address counter in memory and writes them back to one JSON
 * file after each change. StateImpl owns the lock, the StateModel and the store that loads and
 * saves that same model. Lookups wrap a record in a ThingStateImpl, which shares both the record
 * and the StateImpl, so that a change through a handle is saved along with everything else.
 * Readers take the lock shared; changes take it exclusively and hold it through the save. NewState
 * loads the file before anyone else can see the object, which is why Load takes no lock.
 */
#include "adapter/state.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "adapter/records/json_read.h"
#include "common/json_writer.h"
#include "storage/json_members.h"
#include "storage/storage.h"

namespace kelvo::adapter {
namespace {

using json = nlohmann::json;
using RecordPtr = std::shared_ptr<ThingRecord>;

// `j` is the record as the file has it, so that "info" and "state" keep the
// file's member order.
Result<ThingRecord> DecodeThingRecord(const nlohmann::ordered_json& j) {
  ThingRecord out;
  json checksum;
  // A plain json object sorts its members by name, so this copy serves only the reader; info and
  // state are taken from `j` itself.
  const json plain = j;
  storage::MemberReader r(plain, "ThingRecord");
  r.Read("id", out.id).Read("address", out.address).Read("inclusion_checksum", checksum);
  if (Status st = r.Finish(); !st) return Fail(st.error());
  if (j.is_object()) {
    // A member that is present but null is kept as a JSON null and written back as null; an absent
    // one leaves the optional empty and is not written.
    if (auto it = j.find("info"); it != j.end()) out.info = *it;
    if (auto it = j.find("state"); it != j.end()) out.state = *it;
  }
  // JSON null leaves the checksum at 0. The largest number taken is 4294967295; 4294967296, -1 and
  // 1.5 all end in the type error, so the cast below cannot cut off bits.
  if (!checksum.is_null()) {
    // Non-negative JSON integers read as unsigned numbers.
    if (!checksum.is_number_unsigned() ||
        checksum.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return Fail(
          records::detail::FieldTypeError("ThingRecord", "inclusion_checksum", checksum, "uint32"));
    }
    out.inclusion_checksum = static_cast<uint32_t>(checksum.get<uint64_t>());
  }
  return out;
}

// The whole state file.
class StateModel : public storage::JsonModel {
 public:
  int64_t address_index = 0;                               // "address_index"
  // An empty optional and an empty map differ in the file: the first is written as null, the
  // second as {}. Add creates the map, and removing the last record leaves it empty, not null.
  std::optional<std::map<std::string, RecordPtr>> things;  // "things"

  void WriteJson(JsonWriter& w) const override {
    w.BeginObject();
    w.Key("address_index").Int(address_index);
    w.Key("things");
    if (!things) {
      w.Null();
    } else {
      w.BeginObject();
      // The map walks its IDs in string order, so "10" comes before "2" whatever the order in
      // which they were added.
      for (const auto& [id, record] : *things) {
        w.Key(id).BeginObject();
        w.Key("id").String(record->id);
        w.Key("address").String(record->address);
        if (record->info) w.Key("info").Json(*record->info);
        if (record->state) w.Key("state").Json(*record->state);
        w.Key("inclusion_checksum").Uint(record->inclusion_checksum);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
  }

  // Plain json has already sorted its members, so info and state read this way come out in sorted
  // order.
  Status ReadJson(const json& j) override { return ReadOrderedJson(nlohmann::ordered_json(j)); }

  Status ReadOrderedJson(const nlohmann::ordered_json& j) override {
    const json plain = j;
    storage::MemberReader r(plain, "AdapterState");
    r.Read("address_index", address_index);
    if (Status st = r.Finish(); !st) return st;
    // The const operator[] must not be given a missing key, so presence is checked first. An
    // absent "things" leaves the current records as they are, while null below clears them.
    if (!j.is_object() || !j.contains("things")) return Ok();
    const nlohmann::ordered_json& raw_things = j["things"];
    if (raw_things.is_null()) {
      things.reset();
      return Ok();
    }
    if (!raw_things.is_object()) {
      return Fail(records::detail::FieldTypeError("AdapterState", "things", plain["things"],
                                                  "map[string]ThingRecord"));
    }
    // Records are collected aside and moved in once all have decoded, so that a bad third record
    // does not leave `things` holding just the first two.
    std::map<std::string, RecordPtr> decoded;
    for (const auto& [id, value] : raw_things.items()) {
      Result<ThingRecord> record = DecodeThingRecord(value);
      if (!record) return Fail(record.error());
      decoded.emplace(id, std::make_shared<ThingRecord>(std::move(*record)));
    }
    things = std::move(decoded);
    return Ok();
  }
};

class StateImpl;

// A handle on one record. It holds no copy of the data: each getter reads the shared record under
// the state's lock. The using lines bring back the base overloads that take a JsonModel, which the
// overrides of the same name would hide.
class ThingStateImpl : public ThingState {
 public:
  ThingStateImpl(std::shared_ptr<StateImpl> state, RecordPtr record)
      : state_(std::move(state)), record_(std::move(record)) {}

  using ThingState::Info;
  using ThingState::SetState;
  using ThingState::State;

  std::string Address() const override;
  uint32_t GetInclusionChecksum() const override;
  std::string ID() const override;
  Status Info(const records::JsonDecoder& decode) const override;
  Status SetInclusionChecksum(uint32_t checksum) override;
  Status SetState(const nlohmann::ordered_json& value) override;
  Status State(const records::JsonDecoder& decode) const override;

 private:
  // Decodes a copy of one member outside the lock, so that the caller's
  // decoder may use this handle again.
  Status Decode(std::optional<nlohmann::ordered_json> ThingRecord::*member, std::string_view what,
                const records::JsonDecoder& decode) const;

  // Keeps the mutex and the store alive for as long as the handle exists.
  const std::shared_ptr<StateImpl> state_;
  // Shared with the model's map. After Remove, or after Add has put a new record under the same
  // ID, the handle still works on this old one, which later saves no longer include.
  const RecordPtr record_;
};

// Must be owned by a shared_ptr, because Handle calls shared_from_this, which throws
// std::bad_weak_ptr otherwise.
class StateImpl : public State, public std::enable_shared_from_this<StateImpl> {
 public:
  explicit StateImpl(std::string_view work_dir)
      : model_(std::make_shared<StateModel>()),
        store_(storage::NewState(model_, work_dir, kStateFileName)) {}

  Status Load() { return store_->Load(); }

  std::vector<std::shared_ptr<ThingState>> All() const override {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<ThingState>> out;
    if (!model_->things) return out;
    for (const auto& [id, record] : *model_->things) out.push_back(Handle(record));
    return out;
  }

  std::shared_ptr<ThingState> ByID(std::string_view id) const override {
    std::shared_lock lock(mu_);
    if (!model_->things) return nullptr;
    auto it = model_->things->find(std::string(id));
    if (it == model_->things->end()) return nullptr;
    return Handle(it->second);
  }

  // Scans the records in ID order; if two share an address, the one whose ID sorts first is
  // returned.
  std::shared_ptr<ThingState> ByAddress(std::string_view address) const override {
    std::shared_lock lock(mu_);
    if (!model_->things) return nullptr;
    for (const auto& [id, record] : *model_->things) {
      if (record->address == address) return Handle(record);
    }
    return nullptr;
  }

  Status Add(ThingRecord record) override {
    std::unique_lock lock(mu_);
    if (!model_->things) model_->things.emplace();
    // Copied before the record is moved from, as both the key and the error text need it.
    const std::string id = record.id;
    (*model_->things)[id] = std::make_shared<ThingRecord>(std::move(record));
    if (Status st = store_->Save(); !st) {
      return Fail(fmt::format("state: failed to persist state of a thing with ID {}", id),
                  st.error());
    }
    return Ok();
  }

  Status Remove(std::string_view id) override {
    std::unique_lock lock(mu_);
    // An unknown ID is no error: nothing is erased and the file is saved all the same.
    if (model_->things) model_->things->erase(std::string(id));
    if (Status st = store_->Save(); !st) {
      return Fail(fmt::format("state: failed to remove state of a thing with ID {}", id),
                  st.error());
    }
    return Ok();
  }

  Result<std::string> AllocateAddress() override {
    std::unique_lock lock(mu_);
    // Counts up before the save and is not set back on failure. From 4, a failed save leaves 5
    // unused and the next successful call returns "6".
    ++model_->address_index;
    if (Status st = store_->Save(); !st) {
      return Fail("state: failed to persist address index", st.error());
    }
    return std::to_string(model_->address_index);
  }

  // For the handles: the shared lock and the save of the whole file.
  std::shared_mutex& Mutex() const { return mu_; }
  // The caller must hold Mutex() exclusively, since the save covers the whole model. Locking here
  // instead would deadlock, as the mutex is not recursive.
  Status SaveLocked() { return store_->Save(); }

 private:
  // Takes no lock, so the lookups can call it while holding mu_. They are const, but a handle must
  // be able to save, hence the const cast.
  std::shared_ptr<ThingState> Handle(const RecordPtr& record) const {
    return std::make_shared<ThingStateImpl>(std::const_pointer_cast<StateImpl>(shared_from_this()),
                                            record);
  }

  mutable std::shared_mutex mu_;
  // Must stay above store_: members are initialised in this order, and the store is built from the
  // model.
  const std::shared_ptr<StateModel> model_;
  const std::unique_ptr<storage::Storage> store_;
};

std::string ThingStateImpl::Address() const {
  std::shared_lock lock(state_->Mutex());
  return record_->address;
}

uint32_t ThingStateImpl::GetInclusionChecksum() const {
  std::shared_lock lock(state_->Mutex());
  return record_->inclusion_checksum;
}

std::string ThingStateImpl::ID() const {
  std::shared_lock lock(state_->Mutex());
  return record_->id;
}

Status ThingStateImpl::Decode(std::optional<nlohmann::ordered_json> ThingRecord::*member,
                              std::string_view what, const records::JsonDecoder& decode) const {
  std::optional<json> value;
  std::string id;
  {
    std::shared_lock lock(state_->Mutex());
    if (const auto& stored = (*record_).*member) value = json(*stored);
    id = record_->id;
  }
  // With nothing stored, `decode` is not called and the caller's target stays as it was.
  if (!value) return Ok();
  Status st;
  // A decoder may throw, as nlohmann's get does on a wrong type; the exception becomes a Status
  // and is wrapped like a returned error.
  try {
    st = decode(*value);
  } catch (const std::exception& e) {
    st = Fail(e.what());
  }
  if (!st) {
    return Fail(fmt::format("thing state: failed to unmarshal {} of a thing with ID {} into a "
                            "provided model",
                            what, id),
                st.error());
  }
  return Ok();
}

Status ThingStateImpl::Info(const records::JsonDecoder& decode) const {
  return Decode(&ThingRecord::info, "info", decode);
}

Status ThingStateImpl::State(const records::JsonDecoder& decode) const {
  return Decode(&ThingRecord::state, "state", decode);
}

Status ThingStateImpl::SetInclusionChecksum(uint32_t checksum) {
  std::unique_lock lock(state_->Mutex());
  record_->inclusion_checksum = checksum;
  if (Status st = state_->SaveLocked(); !st) {
    // Reads record_->id directly, since ID() would lock the mutex this thread already holds.
    return Fail(fmt::format("thing state: failed to persist inclusion checksum of a thing with "
                            "ID {}",
                            record_->id),
                st.error());
  }
  return Ok();
}

Status ThingStateImpl::SetState(const nlohmann::ordered_json& value) {
  std::unique_lock lock(state_->Mutex());
  // The encoded text is dropped; this only tests the value, so that one that cannot be encoded is
  // refused while the old state is still in place.
  if (Result<std::string> encoded = WriteJson(value); !encoded) {
    return Fail(fmt::format("thing state: failed to marshal state of a thing with ID {} from a "
                            "provided model",
                            record_->id),
                encoded.error());
  }
  record_->state = value;
  if (Status st = state_->SaveLocked(); !st) {
    return Fail(
        fmt::format("thing state: failed to persist state of a thing with ID {}", record_->id),
        st.error());
  }
  return Ok();
}

}  // namespace

Status ThingState::Info(storage::JsonModel& target) const {
  return Info([&target](const json& j) { return target.ReadJson(j); });
}

Status ThingState::State(storage::JsonModel& target) const {
  return State([&target](const json& j) { return target.ReadJson(j); });
}

// Goes through text and parses it as ordered JSON, so that the members keep the order in which the
// model wrote them. No lock is held here, because ID() and the other SetState each take it
// themselves.
Status ThingState::SetState(const storage::JsonModel& value) {
  JsonWriter w;
  value.WriteJson(w);
  Result<std::string> text = w.Finish();
  if (!text) {
    return Fail(fmt::format("thing state: failed to marshal state of a thing with ID {} from a "
                            "provided model",
                            ID()),
                text.error());
  }
  return SetState(nlohmann::ordered_json::parse(*text));
}

Result<std::shared_ptr<State>> NewState(std::string_view work_dir) {
  auto state = std::make_shared<StateImpl>(work_dir);
  if (Status st = state->Load(); !st) {
    return Fail("state: failed to load the initial adapter state", st.error());
  }
  return std::shared_ptr<State>(std::move(state));
}

}  // namespace kelvo::adapter
