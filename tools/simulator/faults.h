#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvo::simulator {

// What a failing request gets.
enum class FaultMode {
  kUnauthorized,     // "401": 401 Unauthorized
  kTooManyRequests,  // "429": 429 Too Many Requests with Retry-After
  kServerError,      // "500": 500 Internal Server Error
  kHang,             // "hang": no answer until the client gives up
  kDisconnect,       // "disconnect": the heater reports itself disconnected
  kMalformed,        // "badjson": 200 with a body that is cut-off JSON
  kHuge,             // "huge": 200 with a body of 17 MiB
};

// Which peer fails.
enum class FaultTarget {
  kApi,    // "api": the myUplink API (/v2/...)
  kProxy,  // "proxy": the partner auth proxy (/api/control/edge/proxy/...)
  kBus,    // "bus": the hub token request on the bus ("hang" or "500" only)
};

// One failure to inject.
struct Fault {
  FaultMode mode = FaultMode::kServerError;
  FaultTarget target = FaultTarget::kApi;
  // Only requests for this device (paths /v2/devices/<device>...); empty:
  // every request to the target.
  std::string device;
  // Requests still to fail; -1: until cleared.
  int remaining = -1;
};

using Params = std::multimap<std::string, std::string>;

// Reads a fault from the parameters "mode" (required), "target" (default
// "api"), "device" and "count" (default: until cleared). Errors name the
// parameter that is wrong.
Result<Fault> ParseFault(const Params& params);
// The same from a query text such as "mode=500&count=3&device=sim-heater-2"
// (the form of the --fail flag).
Result<Fault> ParseFaultQuery(std::string_view query);
// Splits a query text into its parameters, decoding %XX and "+".
Params ParseQuery(std::string_view query);

// One line for the log: "500 on api for sim-heater-2, 3 requests".
std::string Describe(const Fault& fault);
std::string_view ModeName(FaultMode mode);
std::string_view TargetName(FaultTarget target);

// The failures in force. Safe to use from several threads at once.
class Faults {
 public:
  void Add(Fault fault);
  // The fault that the next request to `target` for `device` (empty for
  // requests that name no device) meets, using up one of its count: the
  // oldest that applies. Nothing when none does.
  std::optional<FaultMode> Take(FaultTarget target, std::string_view device);
  // Drops the faults of `device`, or every fault when it is empty.
  void Clear(std::string_view device);
  std::vector<Fault> List() const;

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
};

}  // namespace kelvo::simulator
