#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvo {

// Writes JSON exactly as peers on the bus and the files expect it:
// - record members in the order the caller writes them, dictionary members
//   (WriteJson of objects, and callers writing maps) in ascending key order;
// - "<", ">" and "&" in strings as \u003c, \u003e and \u0026;
// - floats in the shortest form that reads back to the same value, without
//   ".0" when integral, in exponent form below 1e-6 and from 1e21 (1e-7, 1e+21);
// - NaN and infinities are an error, reported by Finish().
// With an indent (files use "\t") every member and element goes on its own
// line with one indent per level and ": " after keys; empty containers stay
// "{}" and "[]"; no trailing newline.
class JsonWriter {
 public:
  explicit JsonWriter(std::string indent = "");

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Inserts already-encoded JSON text as one value, unchanged.
  JsonWriter& Raw(std::string_view json);
  // Writes any JSON value; object members in ascending key order.
  JsonWriter& Json(const nlohmann::json& value);
  // Writes any JSON value; object members in the order the value keeps them
  // (for records decoded or built in their declared order).
  JsonWriter& Json(const nlohmann::ordered_json& value);

  // The written text, or the first error met while writing: a NaN or an
  // infinity ("json: unsupported value: NaN", "+Inf", "-Inf"), or calls out
  // of order (a key outside an object, a mismatched end, two top-level values,
  // containers left open).
  Result<std::string> Finish() const;

 private:
  // Json() for both DOM types.
  template <typename BasicJson>
  JsonWriter& DomValue(const BasicJson& value);
  void BeforeValue();
  void NewLine();
  void End(char open, char close);

  std::string indent_;
  std::string out_;
  // One entry per open container: true while it has no member yet.
  std::vector<bool> empty_;
  // The opening bracket of each open container.
  std::string open_;
  bool after_key_ = false;
  std::string error_;
};

// The JSON text of a string value, quotes included, escaped as above.
std::string JsonQuote(std::string_view value);
// The JSON text of a double, or an error for NaN and infinities.
Result<std::string> JsonNumber(double value);
// Writes any JSON value in one go (compact unless an indent is given).
Result<std::string> WriteJson(const nlohmann::json& value, std::string indent = "");
Result<std::string> WriteJson(const nlohmann::ordered_json& value, std::string indent = "");

}  // namespace kelvo
