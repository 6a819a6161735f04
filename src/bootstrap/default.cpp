/*
 * Maps the shared configuration members to and from JSON, and supplies the starting record, its
 * store and the directory to work in. WriteJson and ReadJson only wrap the member functions, which
 * leave the enclosing object and the record's name to the caller.
 */
#include "bootstrap/default.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "storage/json_members.h"

namespace kelvo::bootstrap {

void Default::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  WriteMembers(w);
  w.EndObject();
}

Status Default::ReadJson(const nlohmann::json& j) { return ReadMembers(j); }

void Default::WriteMembers(JsonWriter& w) const {
  // Keys must match those in ReadMembers: one renamed only here would be ignored on the next load,
  // leaving its member unchanged.
  w.Key("mqtt_server_uri").String(mqtt_server_uri);
  w.Key("mqtt_server_username").String(mqtt_username);
  w.Key("mqtt_server_password").String(mqtt_password);
  w.Key("mqtt_client_id_prefix").String(mqtt_client_id_prefix);
  w.Key("info_file").String(info_file);
  w.Key("log_file").String(log_file);
  w.Key("log_level").String(log_level);
  w.Key("log_format").String(log_format);
  w.Key("configured_at").String(configured_at);
}

Status Default::ReadMembers(const nlohmann::json& j, std::string_view record_name) {
  // An absent key keeps the member's present value, so a second document can override just the
  // keys it names.
  storage::MemberReader r(j, record_name);
  r.Read("mqtt_server_uri", mqtt_server_uri)
      .Read("mqtt_server_username", mqtt_username)
      .Read("mqtt_server_password", mqtt_password)
      .Read("mqtt_client_id_prefix", mqtt_client_id_prefix)
      .Read("info_file", info_file)
      .Read("log_file", log_file)
      .Read("log_level", log_level)
      .Read("log_format", log_format)
      .Read("configured_at", configured_at);
  return r.Finish();
}

Default NewDefault(std::string work_dir) {
  Default d;
  // Copies first, because the move on the next line gives the parameter's contents away.
  d.config_dir = work_dir;
  d.work_dir = std::move(work_dir);
  return d;
}

std::unique_ptr<storage::Storage> NewStorage(std::shared_ptr<storage::JsonModel> model,
                                             std::string_view work_dir) {
  return storage::New(std::move(model), work_dir, "config.json", /*private_store=*/true);
}

std::string GetWorkingDirectory() {
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the path did not fit, so the buffer doubles from 256 bytes up to 1 MiB. Other
    // errors end the search at once.
    if (errno != ERANGE || buf.size() >= (1u << 20)) return "./";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kelvo::bootstrap
