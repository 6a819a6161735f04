#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "storage/storage.h"

namespace kelvo::bootstrap {

// The configuration members that every adapter app shares. The program's
// configuration record extends it: it writes WriteMembers and reads
// ReadMembers first, then its own members. Not synchronised; the owner of
// the record guards it.
class Default : public storage::JsonModel {
 public:
  // Not serialised: set by NewDefault.
  std::string work_dir;
  std::string config_dir;

  std::string mqtt_server_uri;        // "mqtt_server_uri"
  std::string mqtt_username;          // "mqtt_server_username"
  std::string mqtt_password;          // "mqtt_server_password"
  std::string mqtt_client_id_prefix;  // "mqtt_client_id_prefix"
  std::string info_file;              // "info_file"
  std::string log_file;               // "log_file": empty logs to standard error
  std::string log_level;              // "log_level"
  std::string log_format;             // "log_format": "json" or text
  std::string configured_at;          // "configured_at"

  void WriteJson(JsonWriter& w) const override;
  Status ReadJson(const nlohmann::json& j) override;

  // The serialised members as keys and values of an object that the caller
  // has begun, in their declared order.
  void WriteMembers(JsonWriter& w) const;
  // Reads the serialised members from `j` (an object or null) in place;
  // `record_name` names the record in errors.
  Status ReadMembers(const nlohmann::json& j, std::string_view record_name = "Default");
};

// A Default whose work_dir and config_dir are `work_dir`, all else empty.
Default NewDefault(std::string work_dir);

// The configuration store: "config.json" with its defaults file, below the
// work directory; private, since the record holds the broker password and
// the account's tokens.
std::unique_ptr<storage::Storage> NewStorage(std::shared_ptr<storage::JsonModel> model,
                                             std::string_view work_dir);

// The process's current working directory, or "./" when it cannot be
// determined.
std::string GetWorkingDirectory();

}  // namespace kelvo::bootstrap
