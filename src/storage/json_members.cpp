/*
 * Decodes members of a JSON object into C++ fields and writes lists and maps back as JSON. A
 * MemberReader keeps a pointer to the object and the first error. Each Read finds its value
 * through Member(), checks the type and only then stores it. Once an error is set Member() returns
 * nullptr, so the rest of a chain runs without effect and Finish() reports that first error.
 */
#include "storage/json_members.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace kelvo::storage {

std::string_view JsonTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    // The library keeps signed, unsigned and floating-point numbers as separate kinds, while JSON
    // has a single number type.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

MemberReader::MemberReader(const nlohmann::json& j, std::string_view record_name)
    : record_(record_name) {
  // For null neither branch runs: object_ stays nullptr without an error, so the reads change
  // nothing and Finish() succeeds.
  if (j.is_object()) {
    object_ = &j;
  } else if (!j.is_null()) {
    error_ = Errorf("json: cannot unmarshal {} into {}", JsonTypeName(j), record_);
  }
}

const nlohmann::json* MemberReader::Member(std::string_view key) {
  if (error_ || object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  // Points into the caller's JSON; nothing is copied until a Read has accepted the value.
  return &*it;
}

// `value` is used for its type name alone, which keeps its content out of the message.
void MemberReader::TypeError(std::string_view key, const nlohmann::json& value,
                             std::string_view type) {
  error_ = Errorf("json: cannot unmarshal {} into field {}.{} of type {}", JsonTypeName(value),
                  record_, key, type);
}

MemberReader& MemberReader::Read(std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    TypeError(key, *v, "string");
    return *this;
  }
  out = v->get<std::string>();
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key, bool& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    TypeError(key, *v, "bool");
    return *this;
  }
  out = v->get<bool>();
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr || v->is_null()) return *this;
  // Parsed integers without a minus sign are stored as unsigned, so 7 comes here and -7 goes on
  // below. is_number_integer() is true for both kinds, so this test has to come first.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Without this check the cast would turn 18446744073709551615 into -1.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      TypeError(key, *v, "int64");
      return *this;
    }
    out = static_cast<int64_t>(u);
    return *this;
  }
  // Floating-point values are refused even when they are whole, such as 2.0.
  if (!v->is_number_integer()) {
    TypeError(key, *v, "int64");
    return *this;
  }
  out = v->get<int64_t>();
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key, int32_t& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr || v->is_null()) return *this;
  int64_t wide = 0;
  // Stays false for floats, strings and other kinds, so they end in the same error as a number out
  // of range.
  bool fits = false;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    fits = u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // The 0 for a value that is too large is never stored, because `fits` is false then.
    wide = static_cast<int64_t>(fits ? u : 0);
  } else if (v->is_number_integer()) {
    // Every signed value the library holds fits in 64 bits, so the range is tested here before
    // narrowing: -5 passes and -2147483649 does not.
    wide = v->get<int64_t>();
    fits =
        wide >= std::numeric_limits<int32_t>::min() && wide <= std::numeric_limits<int32_t>::max();
  }
  if (!fits) {
    TypeError(key, *v, "int");
    return *this;
  }
  out = static_cast<int32_t>(wide);
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key, double& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr || v->is_null()) return *this;
  // Integers count as numbers too, so 2 is read as 2.0.
  if (!v->is_number()) {
    TypeError(key, *v, "float64");
    return *this;
  }
  out = v->get<double>();
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_array()) {
    TypeError(key, *v, "[]string");
    return *this;
  }
  // Checks all elements before `out` is touched: ["a", 1] fails at the 1 and the old list stays
  // whole.
  for (const auto& e : *v) {
    if (!e.is_string()) {
      TypeError(key, e, "string");
      return *this;
    }
  }
  out.clear();
  for (const auto& e : *v) out.push_back(e.get<std::string>());
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key,
                                 std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  // Reads into a local list, so `out` keeps its old value when an element has the wrong type. The
  // inner Read looks the key up again and does the type checks.
  std::vector<std::string> values;
  Read(key, values);
  // Only the inner Read can have set the error, since Member() returned a value above.
  if (!error_) out = std::move(values);
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key, std::map<std::string, std::string>& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_object()) {
    TypeError(key, *v, "map[string]string");
    return *this;
  }
  // Checks all values first, because a merge stopped halfway would leave `out` with some of the
  // new entries.
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) {
      TypeError(key, e, "string");
      return *this;
    }
  }
  // Overwrites equal keys and keeps the others: {"k": "v"} merged with {"z": "1"} holds both.
  for (const auto& [k, e] : v->items()) out[k] = e.get<std::string>();
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key,
                                 std::optional<std::map<std::string, std::string>>& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  // Starts from a copy of the present entries so that an optional map merges like a plain one;
  // without a value it starts empty.
  std::map<std::string, std::string> values = out.value_or(std::map<std::string, std::string>{});
  Read(key, values);
  if (!error_) out = std::move(values);
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key, nlohmann::json& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr) return *this;
  out = *v;
  return *this;
}

MemberReader& MemberReader::Read(std::string_view key, JsonModel& out) {
  const nlohmann::json* v = Member(key);
  if (v == nullptr || v->is_null()) return *this;
  // The nested record's error is taken over as it is, so it names that record and its key, as in
  // Nested.value, and not the member that holds it.
  Status st = out.ReadJson(*v);
  if (!st) error_ = st.error();
  return *this;
}

Status MemberReader::Finish() const {
  if (error_) return Fail(*error_);
  return Ok();
}

void WriteStrings(JsonWriter& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
}

void WriteStrings(JsonWriter& w, const std::optional<std::vector<std::string>>& values) {
  if (!values) {
    w.Null();
    return;
  }
  WriteStrings(w, *values);
}

void WriteStringMap(JsonWriter& w, const std::map<std::string, std::string>& values) {
  w.BeginObject();
  // std::map iterates in key order, so equal maps give equal text.
  for (const auto& [k, v] : values) w.Key(k).String(v);
  w.EndObject();
}

void WriteStringMap(JsonWriter& w,
                    const std::optional<std::map<std::string, std::string>>& values) {
  if (!values) {
    w.Null();
    return;
  }
  WriteStringMap(w, *values);
}

}  // namespace kelvo::storage
