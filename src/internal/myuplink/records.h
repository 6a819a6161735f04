#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The records of myUplink's JSON answers. Reading follows one set of rules:
// keys the records do not name are ignored; a missing key or null leaves the
// member as it is (empty in a new record; null empties a list and an
// optional); a value of the wrong JSON type fails the whole read with
//   json: cannot unmarshal <JSON type> into field <Record>.<key> of type <type>
// and a body that is not JSON at all with "json: unexpected end of input" or
// "json: syntax error at byte <n>". Error texts never quote the body.
namespace kelvo::internal::myuplink {

struct Points;

// One choice of an enumerated data point.
struct EnumValue {
  std::string value;  // "value"
  std::string text;   // "text"
  std::string icon;   // "icon"

  bool operator==(const EnumValue&) const = default;
};

// One data point of a device.
struct Point {
  std::string category;                // "category"
  std::string parameter_id;            // "parameterId"
  std::string parameter_name;          // "parameterName"
  std::string parameter_unit;          // "parameterUnit"
  bool is_writeable = false;           // "writable"
  std::string timestamp;               // "timestamp"
  double value = 0;                    // "value"
  std::string string_value;            // "strVal"
  std::optional<double> min_value;     // "minValue"
  std::optional<double> max_value;     // "maxValue"
  std::vector<EnumValue> enum_values;  // "enumValues"
  std::string scale_value;             // "scaleValue"

  bool operator==(const Point&) const = default;
};

// The answer to a points request: a JSON list of points.
struct GetPointsResponse {
  std::vector<Point> points;

  // The snapshot these points describe (see points.h).
  myuplink::Points Points() const;

  bool operator==(const GetPointsResponse&) const = default;
};

struct Product {
  std::string serial_number;  // "serialNumber"
  std::string name;           // "name"

  bool operator==(const Product&) const = default;
};

struct Device {
  std::string id;                  // "id": the identifier in every device path
  std::string connection_state;    // "connectionState"
  std::string current_fw_version;  // "currentFwVersion"
  Product product;                 // "product"

  // Whether the connection state is "Connected", in any letter case.
  bool IsConnected() const;

  bool operator==(const Device&) const = default;
};

struct System {
  std::string system_id;        // "systemId"
  std::string name;             // "name"
  std::string security_level;   // "securityLevel"
  bool has_alarm = false;       // "hasAlarm"
  std::string country;          // "country"
  std::vector<Device> devices;  // "devices"

  bool operator==(const System&) const = default;
};

// The answer to the systems request (its first page).
struct GetSystemsResponse {
  int64_t page_number = 0;      // "page"
  int64_t items_per_page = 0;   // "itemsPerPage"
  int64_t num_items = 0;        // "numItems"
  std::vector<System> systems;  // "systems"

  bool operator==(const GetSystemsResponse&) const = default;
};

// Decode a JSON value into a record; each throws std::exception with the
// error texts above. The read is into the given record, so members that the
// JSON does not name keep their values.
void from_json(const nlohmann::json& j, EnumValue& out);
void from_json(const nlohmann::json& j, Point& out);
void from_json(const nlohmann::json& j, GetPointsResponse& out);
void from_json(const nlohmann::json& j, Product& out);
void from_json(const nlohmann::json& j, Device& out);
void from_json(const nlohmann::json& j, System& out);
void from_json(const nlohmann::json& j, GetSystemsResponse& out);

// Decode a whole answer body into a new record.
Result<GetPointsResponse> DecodeGetPointsResponse(std::string_view body);
Result<GetSystemsResponse> DecodeGetSystemsResponse(std::string_view body);
Result<Device> DecodeDevice(std::string_view body);

}  // namespace kelvo::internal::myuplink
