/*
 * Turns myUplink answer bodies into records. Decode parses the text, then calls the from_json
 * overload of the wanted record, which reads its members through a chained Reader and descends
 * into nested records and lists by calling their from_json in turn. A wrong type throws
 * DecodeError from any depth, and Decode turns it into a failed Result, so the three public Decode
 * functions report bad input without throwing.
 */
#include "internal/myuplink/records.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kelvo::internal::myuplink {
namespace {

using nlohmann::json;

// Its text reaches the caller unchanged through Decode, so it may hold type and field names but no
// values from the body.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The default covers the three number kinds of nlohmann::json (signed, unsigned and floating
// point), which all read as "number" in error texts.
std::string_view JsonTypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Reads the members of one record from a JSON object (see records.h for the
// rules).
class Reader {
 public:
  // Null is a record whose members are all missing.
  Reader(const json& j, std::string_view record) : record_(record) {
    // object_ stays null, so Find reports every key as missing and the whole chain of reads leaves
    // the record as it was.
    if (j.is_null()) return;
    if (!j.is_object()) {
      throw DecodeError(fmt::format("json: cannot unmarshal {} into {}", JsonTypeName(j), record));
    }
    // The Reader borrows both the JSON value and the record name, so neither may go away before
    // the chain ends.
    object_ = &j;
  }

  Reader& Read(std::string_view key, std::string& out) {
    if (const json* v = Member(key)) {
      if (!v->is_string()) Mismatch(key, *v, "string");
      out = v->get<std::string>();
    }
    return *this;
  }

  Reader& Read(std::string_view key, bool& out) {
    if (const json* v = Member(key)) {
      if (!v->is_boolean()) Mismatch(key, *v, "bool");
      out = v->get<bool>();
    }
    return *this;
  }

  // is_number also accepts integers, so a JSON 48 is read as 48.0.
  Reader& Read(std::string_view key, double& out) {
    if (const json* v = Member(key)) {
      if (!v->is_number()) Mismatch(key, *v, "float64");
      out = v->get<double>();
    }
    return *this;
  }

  Reader& Read(std::string_view key, int64_t& out) {
    if (const json* v = Member(key)) {
      // The parser stores non-negative integers as unsigned and negative ones as signed. So -2
      // takes this branch, 10 takes the next one after its range check, and 1.5 or
      // 18446744073709551615 ends in Mismatch instead of being cut or wrapped.
      if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
      } else if (v->is_number_unsigned() &&
                 v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v->get<uint64_t>());
      } else {
        Mismatch(key, *v, "int64");
      }
    }
    return *this;
  }

  // Null clears the optional.
  Reader& Read(std::string_view key, std::optional<double>& out) {
    // Uses Find, not Member, because null has to be told apart from a missing key: null resets the
    // optional, a missing key keeps it.
    if (const json* v = Find(key)) {
      if (v->is_null()) {
        out.reset();
      } else {
        if (!v->is_number()) Mismatch(key, *v, "float64");
        out = v->get<double>();
      }
    }
    return *this;
  }

  // A nested record, read in place.
  template <typename T>
  Reader& ReadRecord(std::string_view key, T& out) {
    // The nested from_json creates its own Reader, so an error inside names the inner record, such
    // as Product.name, and not the path to it.
    if (const json* v = Member(key)) from_json(*v, out);
    return *this;
  }

  // A list of records; null empties it.
  template <typename T>
  Reader& ReadList(std::string_view key, std::vector<T>& out, std::string_view element_type) {
    if (const json* v = Find(key)) {
      if (v->is_null()) {
        out.clear();
      } else {
        if (!v->is_array()) Mismatch(key, *v, element_type);
        // The elements are read into a separate vector that replaces the old list only once all
        // have succeeded. A bad element thus leaves the old list alone, and no new element
        // inherits values from an old one.
        std::vector<T> items(v->size());
        for (std::size_t i = 0; i < v->size(); ++i) from_json((*v)[i], items[i]);
        out = std::move(items);
      }
    }
    return *this;
  }

 private:
  // The member's value, null included; nullptr when missing.
  const json* Find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    // The pointer leads into the parsed JSON tree and is valid only as long as that tree lives
    // unchanged.
    return it == object_->end() ? nullptr : &*it;
  }
  // The member's value; nullptr when missing or null.
  const json* Member(std::string_view key) const {
    const json* v = Find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // Callers read the value right after their type check, so this must not return; the throw is
  // what keeps a wrong type from reaching get.
  [[noreturn]] void Mismatch(std::string_view key, const json& value, std::string_view type) const {
    throw DecodeError(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                  JsonTypeName(value), record_, key, type));
  }

  const json* object_ = nullptr;
  std::string_view record_;
};

template <typename T>
Result<T> Decode(std::string_view body) {
  json j;
  try {
    // At the end of the input the parser reports a position past the last byte: "[" has one byte
    // and fails at 2, which gives the end-of-input text. "[secret]" also fails at 2, but within
    // its eight bytes, so it is a syntax error.
    j = json::parse(body);
  } catch (const json::parse_error& e) {
    // Where the parser stopped, without quoting the body.
    if (e.byte > body.size()) return Fail("json: unexpected end of input");
    return Fail(fmt::format("json: syntax error at byte {}", e.byte));
  } catch (const std::exception&) {
    // Reached by failures that are not parse_error, such as the out_of_range that the library
    // throws for a number like 1e999.
    return Fail("json: cannot parse the input");
  }
  T out;
  try {
    from_json(j, out);
  } catch (const std::exception& e) {
    // The half-filled record is dropped here, so callers of Decode get a complete record or an
    // error.
    return Fail(e.what());
  }
  return out;
}

}  // namespace

bool Device::IsConnected() const {
  constexpr std::string_view kConnected = "connected";
  // Besides rejecting "Connected " with its blank, this check keeps the index below within
  // connection_state.
  if (connection_state.size() != kConnected.size()) return false;
  for (std::size_t i = 0; i < kConnected.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast.
    if (std::tolower(static_cast<unsigned char>(connection_state[i])) != kConnected[i]) {
      return false;
    }
  }
  return true;
}

void from_json(const json& j, EnumValue& out) {
  Reader(j, "EnumValue").Read("value", out.value).Read("text", out.text).Read("icon", out.icon);
}

// The members are read in this order and the first mismatch ends the read. That decides which
// error is reported when several members are wrong, and those read before it are already written
// to out.
void from_json(const json& j, Point& out) {
  Reader(j, "Point")
      .Read("category", out.category)
      .Read("parameterId", out.parameter_id)
      .Read("parameterName", out.parameter_name)
      .Read("parameterUnit", out.parameter_unit)
      .Read("writable", out.is_writeable)
      .Read("timestamp", out.timestamp)
      .Read("value", out.value)
      .Read("strVal", out.string_value)
      .Read("minValue", out.min_value)
      .Read("maxValue", out.max_value)
      .ReadList("enumValues", out.enum_values, "[]EnumValue")
      .Read("scaleValue", out.scale_value);
}

// The top level is a list and not an object, so Reader does not fit and the null and type rules
// are applied by hand.
void from_json(const json& j, GetPointsResponse& out) {
  if (j.is_null()) {
    out.points.clear();
    return;
  }
  if (!j.is_array()) {
    throw DecodeError(
        fmt::format("json: cannot unmarshal {} into GetPointsResponse", JsonTypeName(j)));
  }
  std::vector<Point> points(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) from_json(j[i], points[i]);
  out.points = std::move(points);
}

void from_json(const json& j, Product& out) {
  Reader(j, "Product").Read("serialNumber", out.serial_number).Read("name", out.name);
}

void from_json(const json& j, Device& out) {
  Reader(j, "Device")
      .Read("id", out.id)
      .Read("connectionState", out.connection_state)
      .Read("currentFwVersion", out.current_fw_version)
      .ReadRecord("product", out.product);
}

void from_json(const json& j, System& out) {
  Reader(j, "System")
      .Read("systemId", out.system_id)
      .Read("name", out.name)
      .Read("securityLevel", out.security_level)
      .Read("hasAlarm", out.has_alarm)
      .Read("country", out.country)
      .ReadList("devices", out.devices, "[]Device");
}

void from_json(const json& j, GetSystemsResponse& out) {
  Reader(j, "GetSystemsResponse")
      .Read("page", out.page_number)
      .Read("itemsPerPage", out.items_per_page)
      .Read("numItems", out.num_items)
      .ReadList("systems", out.systems, "[]System");
}

Result<GetPointsResponse> DecodeGetPointsResponse(std::string_view body) {
  return Decode<GetPointsResponse>(body);
}

Result<GetSystemsResponse> DecodeGetSystemsResponse(std::string_view body) {
  return Decode<GetSystemsResponse>(body);
}

Result<Device> DecodeDevice(std::string_view body) { return Decode<Device>(body); }

}  // namespace kelvo::internal::myuplink
