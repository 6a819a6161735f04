// The adapter's state file: what loads (or fails with the load error) keeps
// its records across a save; the save that allocating an address makes
// writes a file that loads to the same records, and the next address follows
// the one given out.

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "adapter/state.h"
#include "scratch.h"

namespace {

using Snapshot =
    std::vector<std::tuple<std::string, std::string, uint32_t, nlohmann::json, nlohmann::json>>;

// Copies the records into plain values that can be compared after the State they came from has
// been replaced by another.
Snapshot Take(const kelvo::adapter::State& state) {
  Snapshot out;
  for (const auto& thing : state.All()) {
    // Stays "absent" if the callback is not run, which keeps that case apart from a record holding
    // null.
    nlohmann::json info = "absent", st = "absent";
    FUZZ_CHECK(thing
                   ->Info([&](const nlohmann::json& j) {
                     info = j;
                     return kelvo::Ok();
                   })
                   .has_value());
    FUZZ_CHECK(thing
                   ->State([&](const nlohmann::json& j) {
                     st = j;
                     return kelvo::Ok();
                   })
                   .has_value());
    out.emplace_back(thing->ID(), thing->Address(), thing->GetInclusionChecksum(), info, st);
  }
  // Sorted by ID and address, so that a different order from All() does not count as a difference.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(kelvo::fuzz::AsText(data, size));
  const std::string dir = kelvo::fuzz::ScratchDir();
  const std::string file = dir + "/data/" + std::string(kelvo::adapter::kStateFileName);
  // Keeps a backup left by an earlier input out of this run.
  std::filesystem::remove(file + ".bak");
  kelvo::fuzz::WriteFile(file, input);

  auto state = kelvo::adapter::NewState(dir);
  // Input that does not load is a valid outcome, provided the error carries the load prefix.
  if (!state) {
    FUZZ_CHECK(state.error().Text().starts_with(
                   "state: failed to load the initial adapter state: storage: "),
               "error", state.error().Text());
    return 0;
  }
  // Taken before the allocation, so the comparison below also shows that giving out an address
  // leaves the records alone.
  const Snapshot before = Take(**state);
  kelvo::Result<std::string> first = (*state)->AllocateAddress();
  if (!first) {
    FUZZ_CHECK(first.error().Text().starts_with("state: "), "error", first.error().Text());
    return 0;
  }
  // A second State on the same directory sees only what reached the disk, not what the first holds
  // in memory.
  auto again = kelvo::adapter::NewState(dir);
  FUZZ_CHECK(again.has_value(), "input", input, "error",
             again ? std::string() : again.error().Text());
  FUZZ_CHECK(Take(**again) == before, "input", input);
  kelvo::Result<std::string> second = (*again)->AllocateAddress();
  if (second) {
    // Compared as numbers, not text: after "9" comes "10". A failed second allocation is not
    // checked.
    FUZZ_CHECK(std::stoll(*second) == std::stoll(*first) + 1, "input", input, "first", *first,
               "second", *second);
  }
  return 0;
}
