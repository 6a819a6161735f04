#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus/address.h"
#include "common/error.h"
#include "common/timestamp.h"

namespace kelvo::bus {

// Value kinds ("val_t").
inline constexpr std::string_view kValueTypeString = "string";
inline constexpr std::string_view kValueTypeBin = "bin";
inline constexpr std::string_view kValueTypeInt = "int";
inline constexpr std::string_view kValueTypeFloat = "float";
inline constexpr std::string_view kValueTypeBool = "bool";
inline constexpr std::string_view kValueTypeNull = "null";
inline constexpr std::string_view kValueTypeObject = "object";
inline constexpr std::string_view kValueTypeStrMap = "str_map";
inline constexpr std::string_view kValueTypeIntMap = "int_map";
inline constexpr std::string_view kValueTypeFloatMap = "float_map";
inline constexpr std::string_view kValueTypeBoolMap = "bool_map";
inline constexpr std::string_view kValueTypeStrArray = "str_array";
inline constexpr std::string_view kValueTypeIntArray = "int_array";
inline constexpr std::string_view kValueTypeFloatArray = "float_array";
inline constexpr std::string_view kValueTypeBoolArray = "bool_array";

using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, int64_t>;
using FloatMap = std::map<std::string, double>;
using BoolMap = std::map<std::string, bool>;
using StrArray = std::vector<std::string>;
using IntArray = std::vector<int64_t>;
using FloatArray = std::vector<double>;
using BoolArray = std::vector<bool>;

// A record value already encoded as JSON (written into "val" unchanged).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// What "val" holds; std::monostate when absent.
using Value = std::variant<std::monostate, std::string, int64_t, double, bool, StrArray, IntArray,
                           FloatArray, BoolArray, StrMap, IntMap, FloatMap, BoolMap, RawJson>;

// Message properties ("props"), with typed readers. Each reader gives nothing
// (and no error) for a missing key.
class Props : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  std::optional<std::string> GetStringValue(const std::string& key) const;
  // Decimal signed 64-bit integer, else
  // "property %s has wrong value type. expected int, got %s".
  Result<std::optional<int64_t>> GetIntValue(const std::string& key) const;
  // Else "property %s has wrong value type. expected float, got %s".
  Result<std::optional<double>> GetFloatValue(const std::string& key) const;
  // "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
  // "False"; else "property %s has wrong value type. expected bool, got %s".
  Result<std::optional<bool>> GetBoolValue(const std::string& key) const;
};

using Tags = std::vector<std::string>;

// How the hub should store a reported value.
struct Storage {
  std::string strategy;   // "strategy", omitted when empty
  std::string sub_value;  // "sub_value", omitted when empty
  bool operator==(const Storage&) const = default;
};

// The message envelope. Members are written in this order.
struct VexaMessage {
  std::string type;                 // "type"
  std::string service;              // "serv"
  std::string value_type;           // "val_t"
  Value value;                      // "val"
  std::string value_obj;            // raw "val" of a received "object" message
  std::optional<Tags> tags;         // "tags", null when absent
  std::optional<Props> properties;  // "props", null when absent
  std::optional<Storage> storage;   // "storage", only when present
  std::string version;              // "ver"
  std::string correlation_id;       // "corid"
  std::string response_to_topic;    // "resp_to", only when not empty
  std::string source;               // "src", only when not empty
  std::string creation_time;        // "ctime"
  std::string uid;                  // "uid"
  std::string topic;                // "topic", only when not empty
  // True when the received "val" of an "object" message was a JSON string:
  // `value_obj` then holds its content as received, without the quotes, and
  // is written back as a string.
  bool value_obj_is_string = false;

  bool operator==(const VexaMessage&) const = default;

  // The envelope as JSON; fails for values that cannot be written (NaN, Inf).
  Result<std::string> SerializeToJson() const;

  VexaMessage& SetValue(Value v, std::string value_type);
  VexaMessage& WithProperty(std::string key, std::string value);
  VexaMessage& WithTag(std::string tag);
  VexaMessage& WithStorageStrategy(std::string strategy, std::string sub_value);

  // Typed getters: succeed only when `value` holds exactly that type, else
  // "wrong value type. expected <name>, got <held value>".
  Result<std::string> GetStringValue() const;
  Result<int64_t> GetIntValue() const;
  Result<double> GetFloatValue() const;
  Result<bool> GetBoolValue() const;
  Result<StrArray> GetStrArrayValue() const;
  Result<IntArray> GetIntArrayValue() const;
  Result<FloatArray> GetFloatArrayValue() const;
  Result<BoolArray> GetBoolArrayValue() const;
  Result<StrMap> GetStrMapValue() const;
  Result<IntMap> GetIntMapValue() const;
  Result<FloatMap> GetFloatMapValue() const;
  Result<BoolMap> GetBoolMapValue() const;

  // Decodes `value_obj` into `target` (through nlohmann's from_json).
  template <typename T>
  Status GetObjectValue(T& target) const {
    try {
      if (value_obj_is_string) {
        nlohmann::json::parse("\"" + value_obj + "\"").get_to(target);
      } else {
        nlohmann::json::parse(value_obj).get_to(target);
      }
      return Ok();
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  const std::string& GetRawObjectValue() const { return value_obj; }
  TimePoint GetCreationTime() const { return ParseTime(creation_time); }
};

// A new envelope: version "1", creation time now (local, RFC 3339 with up to
// three fractional digits), a new random UID, and the request's UID as
// correlation ID when a request is given.
VexaMessage NewMessage(std::string type, std::string service, std::string value_type, Value value,
                       std::optional<Props> props = std::nullopt,
                       std::optional<Tags> tags = std::nullopt,
                       const VexaMessage* request = nullptr);
VexaMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<Tags> tags = std::nullopt,
                             const VexaMessage* request = nullptr);
VexaMessage NewFloatMessage(std::string type, std::string service, double value,
                            std::optional<Props> props = std::nullopt,
                            std::optional<Tags> tags = std::nullopt,
                            const VexaMessage* request = nullptr);
VexaMessage NewFloatMapMessage(std::string type, std::string service, FloatMap value,
                               std::optional<Props> props = std::nullopt,
                               std::optional<Tags> tags = std::nullopt,
                               const VexaMessage* request = nullptr);
// `value` is the record's JSON text.
VexaMessage NewObjectMessage(std::string type, std::string service, RawJson value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<Tags> tags = std::nullopt,
                             const VexaMessage* request = nullptr);
VexaMessage NewNullMessage(std::string type, std::string service,
                           std::optional<Props> props = std::nullopt,
                           std::optional<Tags> tags = std::nullopt,
                           const VexaMessage* request = nullptr);

// The outcome of reading an envelope: a message (or none, for structural
// problems) and an error (or none). Scalar value problems give both.
struct DecodedMessage {
  std::shared_ptr<VexaMessage> message;
  std::optional<Error> error;
};
DecodedMessage NewMessageFromBytes(std::string_view bytes);

namespace detail {
// The two readers behind NewMessageFromBytes, open to tests that hold them
// against each other. The quick one reads well-formed envelopes of the
// common kinds without building a document and gives nothing for any other
// input, which the full one then reads (with its error texts).
std::optional<DecodedMessage> ReadQuickly(std::string_view bytes);
DecodedMessage ReadFully(std::string_view bytes);
}  // namespace detail

// A received message as the transport hands it on, or a handler's reply
// (then only `addr` and `payload` are set). A received payload is shared by
// every consumer and must not be changed.
struct Message {
  std::string topic;
  Address addr;
  std::shared_ptr<VexaMessage> payload;  // none when not decodable
  std::string raw_payload;               // payload types other than j1 / j1c1
};

}  // namespace kelvo::bus
