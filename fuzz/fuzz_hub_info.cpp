// The hub's info file: a load fails only with the unmarshal error, which never
// quotes the file (a value carrying the marker never shows in it); what loads
// writes as a file that loads to the same record.

#include <string>

#include "common/json_writer.h"
#include "hub/info.h"
#include "scratch.h"

namespace {

constexpr std::string_view kSecret = "Pw0rdS3cr3t";

std::string Write(const kelvo::hub::Info& info) {
  kelvo::JsonWriter w;
  w.BeginObject();
  w.Key("hub_id").String(info.hub_id);
  w.Key("site_id").String(info.site_id);
  w.Key("site_name").String(info.site_name);
  w.Key("site_type").String(info.site_type);
  w.Key("environment").String(info.environment);
  w.Key("cloud_api_root_url").String(info.cloud_api_root_url);
  w.EndObject();
  return *w.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(kelvo::fuzz::AsText(data, size));
  const std::string path = kelvo::fuzz::ScratchDir() + "/hub.json";
  kelvo::fuzz::WriteFile(path, input);
  kelvo::Result<kelvo::hub::Info> info = kelvo::hub::LoadInfo(path);
  if (!info) {
    const std::string error = info.error().Text();
    FUZZ_CHECK(
        error.starts_with("info loader: failed to unmarshal info file at path " + path + ": "),
        "error", error);
    FUZZ_CHECK(error.find(kSecret) == std::string::npos, "input", input, "error", error);
    return 0;
  }
  const std::string written = Write(*info);
  kelvo::fuzz::WriteFile(path, written);
  kelvo::Result<kelvo::hub::Info> again = kelvo::hub::LoadInfo(path);
  FUZZ_CHECK(again.has_value(), "input", input, "written", written);
  FUZZ_CHECK(Write(*again) == written, "input", input, "written", written);
  return 0;
}
