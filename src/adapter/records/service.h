#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvo {
class JsonWriter;
}

namespace kelvo::storage {
class JsonModel;
}

// The records that describe things and their services to the hub. Writing
// names every member in its declared order; an unset (nullopt) list or
// dictionary is written as null, dictionary keys in ascending order. Reading
// ignores keys the records do not name, leaves missing members as they are,
// takes null as "unset", and fails on a value of the wrong JSON type with
//   json: cannot unmarshal <JSON type> into field <Record>.<key> of type <type>
namespace kelvo::adapter::records {

// Free-form properties of a service: any JSON value under a text key.
using Properties = std::map<std::string, nlohmann::json>;

// Decodes a JSON value into a caller's record; used wherever a caller hands
// in a target of its own type.
using JsonDecoder = std::function<Status(const nlohmann::json&)>;

// One command a service accepts ("in") or event it emits ("out").
struct Interface {
  std::string type;        // "intf_t"
  std::string msg_type;    // "msg_t"
  std::string value_type;  // "val_t"
  std::string version;     // "ver"

  void WriteJson(JsonWriter& w) const;
  bool operator==(const Interface&) const = default;
};

// The description of one service of a thing.
struct Service {
  std::string name;                                  // "name"
  std::string alias;                                 // "alias"
  std::string address;                               // "address"
  bool enabled = false;                              // "enabled"
  std::optional<std::vector<std::string>> groups;    // "groups"
  std::optional<Properties> props;                   // "props"
  std::optional<std::vector<std::string>> tags;      // "tags"
  std::string prop_set_reference;                    // "prop_set_ref"
  std::optional<std::vector<Interface>> interfaces;  // "interfaces"

  // Appends each given interface that is not declared yet (all four fields
  // equal), keeping the given order; duplicates within the call are added
  // once.
  void EnsureInterfaces(std::initializer_list<Interface> interfaces_to_add);
  void EnsureInterfaces(const std::vector<Interface>& interfaces_to_add);

  // Property accessors. A property held in the requested type is returned as
  // it is; any other value is converted the way a JSON round trip converts it
  // (written with the project's writer, read back into the type): a whole
  // number becomes an integer, a fraction does not, text never becomes a
  // number, null becomes the zero value, and in a list an element of the
  // wrong kind becomes the zero value while the conversion as a whole fails.
  //
  // "" when absent or not text (no conversion).
  std::string PropertyString(std::string_view name) const;
  // Empty when absent; the converted list even when some elements did not
  // convert (those are empty texts).
  std::vector<std::string> PropertyStrings(std::string_view name) const;
  // nullopt when absent or not convertible.
  std::optional<double> PropertyFloat(std::string_view name) const;
  // Empty when absent or when any element does not convert.
  std::vector<double> PropertyFloats(std::string_view name) const;
  std::optional<int64_t> PropertyInteger(std::string_view name) const;
  std::vector<int64_t> PropertyIntegers(std::string_view name) const;
  // false when absent or not convertible.
  bool PropertyBool(std::string_view name) const;
  // Hands the converted property to `decode`; true when it is present and
  // `decode` succeeds. A null property is handed over as null.
  bool PropertyObject(std::string_view name, const JsonDecoder& decode) const;
  bool PropertyObject(std::string_view name, storage::JsonModel& target) const;

  void WriteJson(JsonWriter& w) const;
  // The record as compact JSON.
  Result<std::string> SerializeToJson() const;

  bool operator==(const Service&) const;
};

Result<Interface> DecodeInterface(const nlohmann::json& j);
Result<Service> DecodeService(const nlohmann::json& j);

// For nlohmann's get_to (such as VexaMessage::GetObjectValue); throws
// std::runtime_error with the decode error's text.
void from_json(const nlohmann::json& j, Interface& out);
void from_json(const nlohmann::json& j, Service& out);

}  // namespace kelvo::adapter::records
