#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/interfaces.h"
#include "common/error.h"

namespace kelvo::adapter {

// The name of the adapter state's file in the work directory's data folder.
inline constexpr std::string_view kStateFileName = "adapter.json";

// One stored thing, as kept in the adapter state file.
struct ThingRecord {
  std::string id;       // "id", also its key in "things"
  std::string address;  // "address"
  // "info" and "state", left out when absent. Both are records of the
  // thing's maker, kept with their members in the order they were written.
  std::optional<nlohmann::ordered_json> info;
  std::optional<nlohmann::ordered_json> state;
  uint32_t inclusion_checksum = 0;  // "inclusion_checksum"
};

// The adapter's persisted state: the stored thing records and the counter of
// allocated addresses, kept in data/adapter.json. Every change is saved at
// once; a failed save keeps the change in memory and returns the error.
//
// One read-write lock guards the whole state and is shared by every
// ThingState handle. It is always taken after the adapter's own lock, never
// before, and no operation takes it twice.
class State {
 public:
  virtual ~State() = default;

  // Handles on every record, in no defined order.
  virtual std::vector<std::shared_ptr<ThingState>> All() const = 0;
  // The handle on the record under `id`, or nullptr.
  virtual std::shared_ptr<ThingState> ByID(std::string_view id) const = 0;
  // The handle on a record with this address, or nullptr.
  virtual std::shared_ptr<ThingState> ByAddress(std::string_view address) const = 0;
  // Stores the record under its ID, replacing one with the same ID.
  virtual Status Add(ThingRecord record) = 0;
  // Deletes the record under `id`.
  virtual Status Remove(std::string_view id) = 0;
  // The next address ("1", "2", ...); addresses are never given out twice,
  // also not after a failed save.
  virtual Result<std::string> AllocateAddress() = 0;
};

// Loads the state of `work_dir`; a missing file gives a new, empty state.
// Fails with "state: failed to load the initial adapter state: %w".
Result<std::shared_ptr<State>> NewState(std::string_view work_dir);

}  // namespace kelvo::adapter
