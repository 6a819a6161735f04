#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/service.h"
#include "common/error.h"

namespace kelvo {
class JsonWriter;
}

// The reports that a thing and the adapter publish. Writing and reading
// follow the rules of service.h.
namespace kelvo::adapter::records {

// The description of one thing, published when the thing is created and on
// request.
struct ThingInclusionReport {
  std::string address;                                                    // "address"
  std::optional<std::vector<std::string>> groups;                         // "groups"
  std::optional<std::vector<Service>> services;                           // "services"
  std::string product_name;                                               // "product_name"
  std::string product_hash;                                               // "product_hash"
  std::string product_id;                                                 // "product_id"
  std::string manufacturer_id;                                            // "manufacturer_id"
  std::string device_id;                                                  // "device_id"
  std::string hw_version;                                                 // "hw_ver"
  std::string sw_version;                                                 // "sw_ver"
  std::string comm_technology;                                            // "comm_tech"
  std::string power_source;                                               // "power_source"
  std::string wake_up_interval;                                           // "wakeup_interval"
  std::string security;                                                   // "security"
  std::string alias;                                                      // "alias"
  std::optional<std::vector<std::string>> tags;                           // "tags"
  std::string type;                                                       // "type"
  std::string integration_id;                                             // "integr_id"
  std::optional<std::map<std::string, std::string>> tech_specific_props;  // "tech_specific_props"
  // "prop_set": named property sets; an unset set is written as null.
  std::optional<std::map<std::string, std::optional<Properties>>> prop_sets;

  void WriteJson(JsonWriter& w) const;
  Result<std::string> SerializeToJson() const;

  bool operator==(const ThingInclusionReport&) const;
};

// Announces that the thing with this address was removed.
struct ThingExclusionReport {
  std::string address;  // "address"

  void WriteJson(JsonWriter& w) const;
  Result<std::string> SerializeToJson() const;

  bool operator==(const ThingExclusionReport&) const = default;
};

// Text value sets of the connectivity and ping reports.
using ConnectionStatus = std::string;
using ConnectionQuality = std::string;
using ConnectionType = std::string;
using Operationability = std::string;
using PingResult = std::string;

inline constexpr std::string_view kConnectionStatusUp = "UP";
inline constexpr std::string_view kConnectionStatusDown = "DOWN";
inline constexpr std::string_view kConnectionQualityUndefined = "undefined";
inline constexpr std::string_view kConnectionTypeIndirect = "indirect";
inline constexpr std::string_view kConnectionTypeUnknown = "unknown";
inline constexpr std::string_view kPingResultSuccess = "SUCCESS";
inline constexpr std::string_view kPingResultFailed = "FAILED";

// Whether a device is reachable, as its connector tells.
struct ConnectivityDetails {
  ConnectionStatus connection_status;                             // "status"
  std::optional<std::vector<Operationability>> operationability;  // "operationability"
  ConnectionQuality connection_quality;                           // "conn_quality"
  ConnectionType connection_type;                                 // "conn_type"

  bool operator==(const ConnectivityDetails&) const = default;
};

// A thing's node report: six members taken from its inclusion report, then
// the four members of the details at the same level of one flat object.
struct ConnectivityReport {
  std::string address;          // "address"
  std::string hash;             // "hash"
  std::string alias;            // "alias"
  std::string power_source;     // "power_source"
  std::string wakeup_interval;  // "wakeup_interval"
  std::string comm_technology;  // "comm_tech"
  ConnectivityDetails details;  // "status", "operationability", "conn_quality", "conn_type"

  void WriteJson(JsonWriter& w) const;
  Result<std::string> SerializeToJson() const;

  bool operator==(const ConnectivityReport&) const = default;
};

struct ConnectionNode {
  std::string address;  // "address"
  std::string type;     // "type"
  std::string value;    // "value"

  bool operator==(const ConnectionNode&) const = default;
};

// The outcome of pinging a device.
struct PingDetails {
  PingResult status;                  // "status"
  std::vector<ConnectionNode> nodes;  // "nodes", left out when empty

  bool operator==(const PingDetails&) const = default;
};

// A ping report: the thing's address, how long the ping took, then the
// members of the details at the same level.
struct PingReport {
  std::string address;  // "address"
  int64_t delay = 0;    // "delay", whole milliseconds
  PingDetails details;  // "status", "nodes"

  void WriteJson(JsonWriter& w) const;
  Result<std::string> SerializeToJson() const;

  bool operator==(const PingReport&) const = default;
};

Result<ThingInclusionReport> DecodeThingInclusionReport(const nlohmann::json& j);
Result<ThingExclusionReport> DecodeThingExclusionReport(const nlohmann::json& j);
Result<ConnectivityReport> DecodeConnectivityReport(const nlohmann::json& j);
Result<PingReport> DecodePingReport(const nlohmann::json& j);

// For nlohmann's get_to; throw std::runtime_error with the decode error.
void from_json(const nlohmann::json& j, ThingInclusionReport& out);
void from_json(const nlohmann::json& j, ThingExclusionReport& out);
void from_json(const nlohmann::json& j, ConnectivityReport& out);
void from_json(const nlohmann::json& j, PingReport& out);

}  // namespace kelvo::adapter::records
