#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvo::hub {

// The environment a hub runs in: "beta" for the maker's beta programme,
// anything else (usually "prod", or empty) for production.
using Environment = std::string;
inline constexpr std::string_view kEnvironmentBeta = "beta";

// Where the hub keeps its info file unless configured otherwise.
inline constexpr std::string_view kDefaultInfoFile = "/var/lib/olvaro/hub/hub.json";

// Which hub and site the service runs on, read from the hub's info file.
struct Info {
  std::string hub_id;              // "hub_id"
  std::string site_id;             // "site_id"
  std::string site_name;           // "site_name"
  std::string site_type;           // "site_type"
  Environment environment;         // "environment"
  std::string cloud_api_root_url;  // "cloud_api_root_url"
};

// Reads the hub info file at `path` (kDefaultInfoFile when empty). Keys the
// record does not name are ignored; missing keys leave members empty.
// Errors:
//   info loader: failed to load info file at path <path>: open <path>: <reason>
//   info loader: failed to unmarshal info file at path <path>: <JSON error>
// The JSON errors never quote the file's content.
Result<Info> LoadInfo(std::string_view path);

}  // namespace kelvo::hub
