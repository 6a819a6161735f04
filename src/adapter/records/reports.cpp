/*
 * Writes and reads the JSON form of the inclusion, exclusion, connectivity and ping reports. For
 * output, a report's SerializeToJson hands it to one shared template, which runs the report's
 * WriteJson on a fresh writer and returns the finished text. For input, a Decode function reads
 * plain members through a MemberReader, checks Finish, and only then decodes the nested lists and
 * maps it set aside as raw JSON. The from_json overloads wrap those same decoders for callers that
 * expect exceptions. Key names appear once in a writer and once in a decoder, so both must change
 * together.
 */
#include "adapter/records/reports.h"

#include <nlohmann/json.hpp>

#include "adapter/records/json_read.h"
#include "common/json_writer.h"
#include "storage/json_members.h"

namespace kelvo::adapter::records {
namespace {

using json = nlohmann::json;

// Works for a type with a const WriteJson(JsonWriter&). The write calls hand back nothing that is
// checked here, so Finish is the one place where a writing error can reach the caller.
template <typename Record>
Result<std::string> Serialize(const Record& record) {
  JsonWriter w;
  record.WriteJson(w);
  return w.Finish();
}

// Keeps unset apart from empty: nullopt gives null, while an empty map gives {}. Keys come out
// ascending because Properties is a std::map.
void WriteProperties(JsonWriter& w, const std::optional<Properties>& props) {
  if (!props) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, value] : *props) w.Key(key).Json(value);
  w.EndObject();
}

// Opens no object of its own. The caller must already be inside one, which is what puts these four
// members at the same level as the report's own.
void WriteDetails(JsonWriter& w, const ConnectivityDetails& details) {
  w.Key("status").String(details.connection_status);
  w.Key("operationability");
  storage::WriteStrings(w, details.operationability);
  w.Key("conn_quality").String(details.connection_quality);
  w.Key("conn_type").String(details.connection_type);
}

// Decodes the two-level map behind "prop_set". The result is built in a local map and moved to
// `out` at the end, so a failure halfway leaves `out` as it was.
Status ReadPropSets(const json& value,
                    std::optional<std::map<std::string, std::optional<Properties>>>& out) {
  // A report without the key also ends up here, because the caller's holder starts as a null json
  // value and is then never filled.
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  // Goes into the error text. An array under the key, for example, is reported as an array that
  // does not fit field ThingInclusionReport.prop_set of this type.
  constexpr std::string_view kType = "map[string]map[string]interface {}";
  if (!value.is_object()) {
    return Fail(detail::FieldTypeError("ThingInclusionReport", "prop_set", value, kType));
  }
  std::map<std::string, std::optional<Properties>> sets;
  for (const auto& [name, set] : value.items()) {
    // Declared inside the loop so that each set starts unset. Moved outside, a null set could keep
    // what an earlier one had left behind.
    std::optional<Properties> props;
    // Errors inside a set are reported under "prop_set" as well; the name of the inner set is not
    // passed on.
    if (Status st = detail::ReadProperties(set, "ThingInclusionReport", "prop_set", props); !st) {
      return st;
    }
    sets.emplace(name, std::move(props));
  }
  out = std::move(sets);
  return Ok();
}

// Element decoder for the "nodes" list, passed by address to ReadRecordList, so its signature has
// to stay in step with that function.
Result<ConnectionNode> DecodeConnectionNode(const json& j) {
  ConnectionNode out;
  storage::MemberReader r(j, "ConnectionNode");
  r.Read("address", out.address).Read("type", out.type).Read("value", out.value);
  if (Status st = r.Finish(); !st) return Fail(st.error());
  return out;
}

}  // namespace

void ThingInclusionReport::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("address").String(address);
  w.Key("groups");
  storage::WriteStrings(w, groups);
  w.Key("services");
  // An unset list is written as null and an empty one as [], so a reader can tell "not given" from
  // "no services". Each service writes its own complete object.
  if (services) {
    w.BeginArray();
    for (const Service& s : *services) s.WriteJson(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("product_name").String(product_name);
  w.Key("product_hash").String(product_hash);
  w.Key("product_id").String(product_id);
  w.Key("manufacturer_id").String(manufacturer_id);
  w.Key("device_id").String(device_id);
  w.Key("hw_ver").String(hw_version);
  w.Key("sw_ver").String(sw_version);
  w.Key("comm_tech").String(comm_technology);
  w.Key("power_source").String(power_source);
  w.Key("wakeup_interval").String(wake_up_interval);
  w.Key("security").String(security);
  w.Key("alias").String(alias);
  w.Key("tags");
  storage::WriteStrings(w, tags);
  w.Key("type").String(type);
  w.Key("integr_id").String(integration_id);
  w.Key("tech_specific_props");
  storage::WriteStringMap(w, tech_specific_props);
  w.Key("prop_set");
  // Unset can occur at two levels: the whole member may be null, or one name may map to null, as
  // in {"a":null,"b":{}}.
  if (prop_sets) {
    w.BeginObject();
    for (const auto& [name, set] : *prop_sets) {
      w.Key(name);
      WriteProperties(w, set);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

Result<std::string> ThingInclusionReport::SerializeToJson() const { return Serialize(*this); }

// Compares member by member, so a field added to the struct must be added here too or differences
// in it go unnoticed. Lists are compared in order, and an unset list differs from an empty one.
bool ThingInclusionReport::operator==(const ThingInclusionReport& o) const {
  return address == o.address && groups == o.groups && services == o.services &&
         product_name == o.product_name && product_hash == o.product_hash &&
         product_id == o.product_id && manufacturer_id == o.manufacturer_id &&
         device_id == o.device_id && hw_version == o.hw_version && sw_version == o.sw_version &&
         comm_technology == o.comm_technology && power_source == o.power_source &&
         wake_up_interval == o.wake_up_interval && security == o.security && alias == o.alias &&
         tags == o.tags && type == o.type && integration_id == o.integration_id &&
         tech_specific_props == o.tech_specific_props && prop_sets == o.prop_sets;
}

void ThingExclusionReport::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("address").String(address);
  w.EndObject();
}

Result<std::string> ThingExclusionReport::SerializeToJson() const { return Serialize(*this); }

void ConnectivityReport::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("address").String(address);
  w.Key("hash").String(hash);
  w.Key("alias").String(alias);
  w.Key("power_source").String(power_source);
  w.Key("wakeup_interval").String(wakeup_interval);
  w.Key("comm_tech").String(comm_technology);
  WriteDetails(w, details);
  w.EndObject();
}

Result<std::string> ConnectivityReport::SerializeToJson() const { return Serialize(*this); }

void PingReport::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("address").String(address);
  w.Key("delay").Int(delay);
  w.Key("status").String(details.status);
  // Unlike the optional lists of the other reports, an empty list drops the key altogether instead
  // of writing null or []. DecodePingReport accepts the missing key and yields an empty list
  // again.
  if (!details.nodes.empty()) {
    w.Key("nodes").BeginArray();
    for (const ConnectionNode& n : details.nodes) {
      w.BeginObject();
      w.Key("address").String(n.address);
      w.Key("type").String(n.type);
      w.Key("value").String(n.value);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

Result<std::string> PingReport::SerializeToJson() const { return Serialize(*this); }

// Fills a local record and returns it only when every stage succeeded, so a caller gets either a
// whole report or an error, never a partly filled one.
Result<ThingInclusionReport> DecodeThingInclusionReport(const json& j) {
  ThingInclusionReport out;
  // Raw holders for the two members that need decoders of their own. Both start as null, so a
  // missing key and an explicit null take the same path below.
  json services;
  json prop_sets;
  storage::MemberReader r(j, "ThingInclusionReport");
  r.Read("address", out.address)
      .Read("groups", out.groups)
      .Read("services", services)
      .Read("product_name", out.product_name)
      .Read("product_hash", out.product_hash)
      .Read("product_id", out.product_id)
      .Read("manufacturer_id", out.manufacturer_id)
      .Read("device_id", out.device_id)
      .Read("hw_ver", out.hw_version)
      .Read("sw_ver", out.sw_version)
      .Read("comm_tech", out.comm_technology)
      .Read("power_source", out.power_source)
      .Read("wakeup_interval", out.wake_up_interval)
      .Read("security", out.security)
      .Read("alias", out.alias)
      .Read("tags", out.tags)
      .Read("type", out.type)
      .Read("integr_id", out.integration_id)
      .Read("tech_specific_props", out.tech_specific_props)
      .Read("prop_set", prop_sets);
  // Must come before the nested decoding: the chained reads give no result of their own, and an
  // error among them surfaces here. A wrong plain member is therefore reported ahead of a bad
  // service or property set.
  if (Status st = r.Finish(); !st) return Fail(st.error());
  if (Status st = detail::ReadRecordList(services, "ThingInclusionReport", "services", "Service",
                                         &DecodeService, out.services);
      !st) {
    return Fail(st.error());
  }
  if (Status st = ReadPropSets(prop_sets, out.prop_sets); !st) return Fail(st.error());
  return out;
}

Result<ThingExclusionReport> DecodeThingExclusionReport(const json& j) {
  ThingExclusionReport out;
  storage::MemberReader r(j, "ThingExclusionReport");
  r.Read("address", out.address);
  if (Status st = r.Finish(); !st) return Fail(st.error());
  return out;
}

// The last four reads go straight into `details`, mirroring the flat object that WriteJson
// produces; there is no nested "details" key.
Result<ConnectivityReport> DecodeConnectivityReport(const json& j) {
  ConnectivityReport out;
  storage::MemberReader r(j, "ConnectivityReport");
  r.Read("address", out.address)
      .Read("hash", out.hash)
      .Read("alias", out.alias)
      .Read("power_source", out.power_source)
      .Read("wakeup_interval", out.wakeup_interval)
      .Read("comm_tech", out.comm_technology)
      .Read("status", out.details.connection_status)
      .Read("operationability", out.details.operationability)
      .Read("conn_quality", out.details.connection_quality)
      .Read("conn_type", out.details.connection_type);
  if (Status st = r.Finish(); !st) return Fail(st.error());
  return out;
}

Result<PingReport> DecodePingReport(const json& j) {
  PingReport out;
  json nodes;
  storage::MemberReader r(j, "PingReport");
  r.Read("address", out.address)
      .Read("delay", out.delay)
      .Read("status", out.details.status)
      .Read("nodes", nodes);
  if (Status st = r.Finish(); !st) return Fail(st.error());
  // The list reader fills an optional, but PingDetails holds a plain vector, so the result passes
  // through this temporary.
  std::optional<std::vector<ConnectionNode>> list;
  if (Status st = detail::ReadRecordList(nodes, "PingReport", "nodes", "ConnectionNode",
                                         &DecodeConnectionNode, list);
      !st) {
    return Fail(st.error());
  }
  // When the list is unset, the vector stays empty. Missing, null and [] thus all decode to the
  // same report.
  if (list) out.details.nodes = std::move(*list);
  return out;
}

// These overloads must stay in the namespace of the report types, since nlohmann finds from_json
// by argument-dependent lookup.
void from_json(const json& j, ThingInclusionReport& out) {
  detail::DecodeOrThrow(j, out, &DecodeThingInclusionReport);
}
void from_json(const json& j, ThingExclusionReport& out) {
  detail::DecodeOrThrow(j, out, &DecodeThingExclusionReport);
}
void from_json(const json& j, ConnectivityReport& out) {
  detail::DecodeOrThrow(j, out, &DecodeConnectivityReport);
}
void from_json(const json& j, PingReport& out) { detail::DecodeOrThrow(j, out, &DecodePingReport); }

}  // namespace kelvo::adapter::records
