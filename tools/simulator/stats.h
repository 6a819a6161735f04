#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// What the simulated cloud has seen since it started, so that a benchmark
// can tell what a client's polling costs the other side: requests by kind,
// points fetches per heater, and the connections and TLS handshakes that
// carried them.
namespace kelvo::simulator {

// The kind of a request by its method and path: "ping", "systems",
// "device", "points", "patch", "token" (both proxy exchanges), "control"
// (/sim/...) or "other".
std::string_view RequestKind(std::string_view method, std::string_view path);

// Counters; safe to use from several threads at once.
class Stats {
 public:
  // One request; a points fetch also counts for its device.
  void Request(std::string_view method, std::string_view path);
  // One connection that carried requests, counted at its first request;
  // `resumed` tells whether its TLS handshake resumed an earlier session.
  void Connection(bool resumed);

  // {"requests": {"total": ..., "ping": ..., ...}, "points_by_device":
  // {"<device>": n, ...}, "connections": n, "handshakes": {"full": n,
  // "resumed": n}}. "total" and the connections leave out the simulator's
  // own controls, so reading the figures does not change them.
  nlohmann::json Json() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> requests_;
  std::map<std::string, int64_t, std::less<>> points_by_device_;
  int64_t connections_ = 0;
  int64_t full_handshakes_ = 0;
  int64_t resumed_handshakes_ = 0;
};

}  // namespace kelvo::simulator
