/*
 * Holds the service record's behaviour: adding interfaces, typed access to its free-form
 * properties, JSON output and decoding. A typed accessor looks the key up, may return a value
 * already held in the right type, and otherwise sends it through RoundTrip and one of the small
 * Decode helpers. Those helpers only report success or failure; each accessor decides what a
 * failure means, such as nullopt, false, an empty list or a partly converted one. Decoding a
 * service reads the plain members first, then the properties and interfaces kept aside as raw
 * JSON.
 */
#include "adapter/records/service.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "adapter/records/json_read.h"
#include "common/json_writer.h"
#include "storage/json_members.h"
#include "storage/storage.h"

namespace kelvo::adapter::records {
namespace {

using json = nlohmann::json;

// The value as it reads back after being written as JSON text: integral
// floats come back as integers, and a value that cannot be written (NaN,
// infinities) has no round trip at all.
std::optional<json> RoundTrip(const json& value) {
  // A value the writer refuses ends here as nullopt, so the accessors treat NaN as not convertible
  // unless they return it before calling this.
  Result<std::string> text = WriteJson(value);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes a property value. Objects are dictionaries, keys ascending, except
// a range record (exactly "min" and "max"), which keeps its declared member
// order: min, then max.
void WritePropertyValue(JsonWriter& w, const json& value) {
  if (value.is_object()) {
    // The size test keeps the special case exact: an object with "min", "max" and "step" is
    // written as an ordinary dictionary. Without this branch "max" would come first, as json
    // iterates its keys in sorted order.
    if (value.size() == 2 && value.contains("min") && value.contains("max")) {
      w.BeginObject();
      w.Key("min");
      WritePropertyValue(w, value.at("min"));
      w.Key("max");
      WritePropertyValue(w, value.at("max"));
      w.EndObject();
      return;
    }
    w.BeginObject();
    // Recursing, rather than passing the whole object to the writer, lets a range nested at any
    // depth keep its min-before-max order.
    for (const auto& [k, v] : value.items()) {
      w.Key(k);
      WritePropertyValue(w, v);
    }
    w.EndObject();
    return;
  }
  if (value.is_array()) {
    w.BeginArray();
    for (const auto& v : value) WritePropertyValue(w, v);
    w.EndArray();
    return;
  }
  w.Json(value);
}

// Decoders of one JSON value into one target, with JSON decoding rules: null
// succeeds and leaves the target as it is; a value of another kind fails.
bool DecodeText(const json& j, std::string& out) {
  if (j.is_null()) return true;
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

bool DecodeFloat(const json& j, double& out) {
  if (j.is_null()) return true;
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}

// Accepts whole numbers within int64_t. A float is refused even if integral, but 5.0 has normally
// become 5 in RoundTrip before it gets here.
bool DecodeInteger(const json& j, int64_t& out) {
  if (j.is_null()) return true;
  // Has to precede the is_number_integer test, which is also true for unsigned values. The parser
  // stores non-negative integers as unsigned, so this is the usual path for them.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 fails; without the check the cast would
    // turn the latter into a negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!j.is_number_integer()) return false;
  out = j.get<int64_t>();
  return true;
}

bool DecodeBool(const json& j, bool& out) {
  if (j.is_null()) return true;
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

// A list decodes element by element: an element that does not decode stays
// at its zero value and fails the whole, the others still decode. Null
// empties the list; any other non-list fails and leaves it as it is.
template <typename T>
bool DecodeList(const json& j, std::vector<T>& out, bool (*decode)(const json&, T&)) {
  if (j.is_null()) {
    out.clear();
    return true;
  }
  if (!j.is_array()) return false;
  // Drops earlier contents and gives every element its zero value up front. Decoding ["a",3,"b"]
  // as text yields "a", "", "b" and returns false.
  out.assign(j.size(), T{});
  bool ok = true;
  for (std::size_t i = 0; i < j.size(); ++i) {
    // Carries on after a failure so that later elements are still filled in; PropertyStrings
    // relies on this.
    if (!decode(j[i], out[i])) ok = false;
  }
  return ok;
}

// Converts `value` into `out` through a JSON round trip.
template <typename T>
bool Cast(const json& value, T& out, bool (*decode)(const json&, T&)) {
  // `out` is untouched when the round trip fails. A null value succeeds without being stored, so
  // the caller's initial value becomes the result; callers therefore start from zero or false.
  std::optional<json> j = RoundTrip(value);
  if (!j) return false;
  return decode(*j, out);
}

// Separate from Cast because its decoder handles one element while `out` is the whole list.
template <typename T>
bool CastList(const json& value, std::vector<T>& out, bool (*decode)(const json&, T&)) {
  std::optional<json> j = RoundTrip(value);
  if (!j) return false;
  return DecodeList(*j, out, decode);
}

void WriteStringList(JsonWriter& w, const std::optional<std::vector<std::string>>& values) {
  storage::WriteStrings(w, values);
}

}  // namespace

void Interface::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("intf_t").String(type);
  w.Key("msg_t").String(msg_type);
  w.Key("val_t").String(value_type);
  w.Key("ver").String(version);
  w.EndObject();
}

void Service::EnsureInterfaces(std::initializer_list<Interface> interfaces_to_add) {
  // Naming the vector type selects the other overload; passing the initializer list on as it is
  // would call this function again.
  EnsureInterfaces(std::vector<Interface>(interfaces_to_add));
}

void Service::EnsureInterfaces(const std::vector<Interface>& interfaces_to_add) {
  for (const Interface& candidate : interfaces_to_add) {
    // Searches the list as it grows, which is how a duplicate within the same call is caught. The
    // cost is one linear scan per candidate.
    if (interfaces &&
        std::find(interfaces->begin(), interfaces->end(), candidate) != interfaces->end()) {
      continue;
    }
    // Created only when there is something to add, so a call with no interfaces leaves the member
    // unset, and it is still written as null rather than [].
    if (!interfaces) interfaces.emplace();
    interfaces->push_back(candidate);
  }
}

std::string Service::PropertyString(std::string_view name) const {
  if (!props) return "";
  // The map uses the default ordering on std::string, so the lookup needs a real string and not a
  // view.
  auto it = props->find(std::string(name));
  if (it == props->end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// Deliberately ignores the success flag of CastList, so ["a",3] gives "a" and "". A property that
// is not a list, such as the text "a", gives an empty result.
std::vector<std::string> Service::PropertyStrings(std::string_view name) const {
  std::vector<std::string> out;
  if (!props) return out;
  auto it = props->find(std::string(name));
  if (it == props->end()) return out;
  (void)CastList(it->second, out, &DecodeText);
  return out;
}

std::optional<double> Service::PropertyFloat(std::string_view name) const {
  if (!props) return std::nullopt;
  auto it = props->find(std::string(name));
  if (it == props->end()) return std::nullopt;
  // Returned without conversion, which also lets NaN and infinities through; the round trip below
  // would lose them.
  if (it->second.is_number_float()) return it->second.get<double>();
  double out = 0;
  // The integer 3 becomes 3.0 and null becomes 0, whereas the text "3" gives nullopt.
  if (!Cast(it->second, out, &DecodeFloat)) return std::nullopt;
  return out;
}

std::vector<double> Service::PropertyFloats(std::string_view name) const {
  std::vector<double> out;
  if (!props) return out;
  auto it = props->find(std::string(name));
  if (it == props->end()) return out;
  const json& value = it->second;
  // A list of floats is held as it is, even with values that JSON cannot carry.
  if (value.is_array() &&
      std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_number_float(); })) {
    for (const auto& e : value) out.push_back(e.get<double>());
    return out;
  }
  // All or nothing, in contrast to PropertyStrings: [1.5,2] gives 1.5 and 2.0, but [1.5,"x"] gives
  // an empty list. `out` may hold partial results at this point, so it is not returned.
  if (!CastList(value, out, &DecodeFloat)) return {};
  return out;
}

std::optional<int64_t> Service::PropertyInteger(std::string_view name) const {
  if (!props) return std::nullopt;
  auto it = props->find(std::string(name));
  if (it == props->end()) return std::nullopt;
  // Unsigned values are left to the conversion below, where DecodeInteger checks that they fit.
  // Reading them directly here would skip that range check.
  if (it->second.is_number_integer() && !it->second.is_number_unsigned()) {
    return it->second.get<int64_t>();
  }
  int64_t out = 0;
  // A property of 5.0 gives 5, while 5.5 gives nullopt.
  if (!Cast(it->second, out, &DecodeInteger)) return std::nullopt;
  return out;
}

std::vector<int64_t> Service::PropertyIntegers(std::string_view name) const {
  std::vector<int64_t> out;
  if (!props) return out;
  auto it = props->find(std::string(name));
  if (it == props->end()) return out;
  // One bad element empties the result: [1,2.0] gives 1 and 2, but [1,2.5] gives nothing.
  if (!CastList(it->second, out, &DecodeInteger)) return {};
  return out;
}

bool Service::PropertyBool(std::string_view name) const {
  if (!props) return false;
  auto it = props->find(std::string(name));
  if (it == props->end()) return false;
  if (it->second.is_boolean()) return it->second.get<bool>();
  bool out = false;
  // Only JSON booleans and null convert, so the number 1 and the text "true" both yield false.
  if (!Cast(it->second, out, &DecodeBool)) return false;
  return out;
}

bool Service::PropertyObject(std::string_view name, const JsonDecoder& decode) const {
  if (!props) return false;
  auto it = props->find(std::string(name));
  if (it == props->end()) return false;
  std::optional<json> j = RoundTrip(it->second);
  if (!j) return false;
  // Turns exceptions from the decoder, such as nlohmann type errors, into a plain false. Whatever
  // the decoder had already changed in its target is not rolled back.
  try {
    return decode(*j).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

bool Service::PropertyObject(std::string_view name, storage::JsonModel& target) const {
  // Capturing by reference is sound because the callback runs before this call returns and is not
  // kept.
  return PropertyObject(name, [&target](const json& j) { return target.ReadJson(j); });
}

void Service::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("name").String(name);
  w.Key("alias").String(alias);
  w.Key("address").String(address);
  w.Key("enabled").Bool(enabled);
  w.Key("groups");
  WriteStringList(w, groups);
  w.Key("props");
  if (props) {
    w.BeginObject();
    // Values go through WritePropertyValue so that range records keep their member order; unset
    // properties become null below, while an empty map becomes {}.
    for (const auto& [key, value] : *props) {
      w.Key(key);
      WritePropertyValue(w, value);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("tags");
  WriteStringList(w, tags);
  w.Key("prop_set_ref").String(prop_set_reference);
  w.Key("interfaces");
  if (interfaces) {
    w.BeginArray();
    for (const Interface& i : *interfaces) i.WriteJson(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

Result<std::string> Service::SerializeToJson() const {
  JsonWriter w;
  WriteJson(w);
  return w.Finish();
}

// Any new member must be added here by hand. Property values follow nlohmann's equality, under
// which the integer 1 equals the float 1.0, and list order matters.
bool Service::operator==(const Service& other) const {
  return name == other.name && alias == other.alias && address == other.address &&
         enabled == other.enabled && groups == other.groups && props == other.props &&
         tags == other.tags && prop_set_reference == other.prop_set_reference &&
         interfaces == other.interfaces;
}

Result<Interface> DecodeInterface(const json& j) {
  Interface out;
  storage::MemberReader r(j, "Interface");
  r.Read("intf_t", out.type)
      .Read("msg_t", out.msg_type)
      .Read("val_t", out.value_type)
      .Read("ver", out.version);
  if (Status st = r.Finish(); !st) return Fail(st.error());
  return out;
}

Result<Service> DecodeService(const json& j) {
  Service out;
  // Both start as null, so a missing key is handled like an explicit null when the nested readers
  // run.
  json props;
  json interfaces;
  storage::MemberReader r(j, "Service");
  r.Read("name", out.name)
      .Read("alias", out.alias)
      .Read("address", out.address)
      .Read("enabled", out.enabled)
      .Read("groups", out.groups)
      .Read("props", props)
      .Read("tags", out.tags)
      .Read("prop_set_ref", out.prop_set_reference)
      .Read("interfaces", interfaces);
  // Checked before the raw members are used, since an error in the chained reads shows up only
  // here.
  if (Status st = r.Finish(); !st) return Fail(st.error());
  if (Status st = detail::ReadProperties(props, "Service", "props", out.props); !st) {
    return Fail(st.error());
  }
  if (Status st = detail::ReadRecordList(interfaces, "Service", "interfaces", "Interface",
                                         &DecodeInterface, out.interfaces);
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Kept in the records' own namespace so that nlohmann can find them by argument-dependent lookup.
void from_json(const json& j, Interface& out) { detail::DecodeOrThrow(j, out, &DecodeInterface); }
void from_json(const json& j, Service& out) { detail::DecodeOrThrow(j, out, &DecodeService); }

}  // namespace kelvo::adapter::records
