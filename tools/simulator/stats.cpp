/*
 * Sorts requests into kinds by method and path and keeps running counts that can be read out as
 * JSON. Stats::Request classifies before it takes the lock, then raises the count for the kind
 * and, for a points fetch, for the device. Json reads under the same mutex, so it never shows a
 * request half recorded.
 */
#include "tools/simulator/stats.h"

#include <array>
#include <nlohmann/json.hpp>

namespace kelvo::simulator {
namespace {

constexpr std::string_view kDevices = "/v2/devices/";
// Json reports just these kinds, with 0 for those not yet seen; a kind added to RequestKind alone
// would be counted but missing from the output and the total.
constexpr std::array<std::string_view, 8> kKinds = {"ping",  "systems", "device",  "points",
                                                    "patch", "token",   "control", "other"};

// The device of a "/v2/devices/<id>/points" path.
std::string_view PointsDevice(std::string_view path) {
  // The path must start with kDevices, as remove_prefix is undefined past the end; Request ensures
  // this by calling only for "points".
  path.remove_prefix(kDevices.size());
  return path.substr(0, path.find('/'));
}

}  // namespace

std::string_view RequestKind(std::string_view method, std::string_view path) {
  if (path.starts_with("/sim/")) return "control";
  if (path == "/v2/protected-ping" && method == "GET") return "ping";
  if (path == "/v2/systems/me" && method == "GET") return "systems";
  if ((path == "/api/control/edge/proxy/refresh" || path == "/api/control/edge/proxy/auth-code") &&
      method == "POST") {
    return "token";
  }
  if (path.starts_with(kDevices)) {
    std::string_view rest = path.substr(kDevices.size());
    size_t slash = rest.find('/');
    if (slash == 0 || rest.empty()) return "other";
    if (slash == std::string_view::npos) return method == "GET" ? "device" : "other";
    // The whole tail must match: "h1/points" passes, "h1/points/x" gives "other".
    if (rest.substr(slash) != "/points") return "other";
    if (method == "GET") return "points";
    if (method == "PATCH") return "patch";
  }
  return "other";
}

void Stats::Request(std::string_view method, std::string_view path) {
  std::string_view kind = RequestKind(method, path);
  std::lock_guard lock(mu_);
  // std::less<> lets find take a string_view, so a string is built only for a new key.
  auto it = requests_.find(kind);
  if (it == requests_.end()) it = requests_.emplace(std::string(kind), 0).first;
  ++it->second;
  if (kind == "points") {
    std::string_view device = PointsDevice(path);
    auto d = points_by_device_.find(device);
    if (d == points_by_device_.end()) d = points_by_device_.emplace(std::string(device), 0).first;
    ++d->second;
  }
}

void Stats::Connection(bool resumed) {
  std::lock_guard lock(mu_);
  ++connections_;
  ++(resumed ? resumed_handshakes_ : full_handshakes_);
}

nlohmann::json Stats::Json() const {
  std::lock_guard lock(mu_);
  nlohmann::json requests = nlohmann::json::object();
  int64_t total = 0;
  for (std::string_view kind : kKinds) {
    auto it = requests_.find(kind);
    int64_t n = it == requests_.end() ? 0 : it->second;
    requests[std::string(kind)] = n;
    if (kind != "control") total += n;
  }
  requests["total"] = total;
  // nlohmann::json turns a list of pairs that start with a string into an object.
  return {{"requests", std::move(requests)},
          {"points_by_device", points_by_device_},
          {"connections", connections_},
          {"handshakes", {{"full", full_handshakes_}, {"resumed", resumed_handshakes_}}}};
}

}  // namespace kelvo::simulator
