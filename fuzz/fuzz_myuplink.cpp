// myUplink's answers (points, systems, one device), chosen by the first input
// byte. A read fails only with the "json: " texts, which never quote the body
// (a value carrying the marker never shows in them). What reads writes back,
// under the keys the records name, as JSON that reads to the same record;
// values out of the double range (1e400) cannot be written and are left out
// of that round trip.

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "internal/myuplink/points.h"
#include "internal/myuplink/records.h"

namespace {

using namespace kelvo::internal::myuplink;
using nlohmann::json;

constexpr std::string_view kSecret = "Pw0rdS3cr3t";

bool finite = true;

json Number(double d) {
  if (!std::isfinite(d)) finite = false;
  return d;
}

json ToJson(const Point& p) {
  json enums = json::array();
  for (const EnumValue& e : p.enum_values) {
    enums.push_back({{"value", e.value}, {"text", e.text}, {"icon", e.icon}});
  }
  return {{"category", p.category},
          {"parameterId", p.parameter_id},
          {"parameterName", p.parameter_name},
          {"parameterUnit", p.parameter_unit},
          {"writable", p.is_writeable},
          {"timestamp", p.timestamp},
          {"value", Number(p.value)},
          {"strVal", p.string_value},
          {"minValue", p.min_value ? Number(*p.min_value) : json()},
          {"maxValue", p.max_value ? Number(*p.max_value) : json()},
          {"enumValues", enums},
          {"scaleValue", p.scale_value}};
}

json ToJson(const Device& d) {
  return {{"id", d.id},
          {"connectionState", d.connection_state},
          {"currentFwVersion", d.current_fw_version},
          {"product", {{"serialNumber", d.product.serial_number}, {"name", d.product.name}}}};
}

json ToJson(const GetSystemsResponse& r) {
  json systems = json::array();
  for (const System& s : r.systems) {
    json devices = json::array();
    for (const Device& d : s.devices) devices.push_back(ToJson(d));
    systems.push_back({{"systemId", s.system_id},
                       {"name", s.name},
                       {"securityLevel", s.security_level},
                       {"hasAlarm", s.has_alarm},
                       {"country", s.country},
                       {"devices", devices}});
  }
  return {{"page", r.page_number},
          {"itemsPerPage", r.items_per_page},
          {"numItems", r.num_items},
          {"systems", systems}};
}

json ToJson(const GetPointsResponse& r) {
  json points = json::array();
  for (const Point& p : r.points) points.push_back(ToJson(p));
  return points;
}

template <typename Record>
void Check(const std::string& body, kelvo::Result<Record> (*decode)(std::string_view)) {
  kelvo::Result<Record> record = decode(body);
  if (!record) {
    const std::string error = record.error().Text();
    FUZZ_CHECK(error.starts_with("json: "), "error", error);
    FUZZ_CHECK(error.find(kSecret) == std::string::npos, "body", body, "error", error);
    return;
  }
  finite = true;
  const std::string written = ToJson(*record).dump();
  if (!finite) return;
  kelvo::Result<Record> again = decode(written);
  FUZZ_CHECK(again.has_value() && *again == *record, "body", body, "written", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = kelvo::fuzz::AsText(data, size);
  const uint8_t which = kelvo::fuzz::TakeByte(rest);
  const std::string body(rest);
  switch (which % 3) {
    case 0:
      Check<GetPointsResponse>(body, &DecodeGetPointsResponse);
      if (auto points = DecodeGetPointsResponse(body)) (void)points->Points();
      break;
    case 1:
      Check<GetSystemsResponse>(body, &DecodeGetSystemsResponse);
      break;
    default:
      Check<Device>(body, &DecodeDevice);
      break;
  }
  return 0;
}
