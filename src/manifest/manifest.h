#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/service.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "lifecycle/lifecycle.h"
#include "storage/storage.h"

// The app manifest: what the hub's user interface draws its configuration
// screens from. It ships as defaults/app-manifest.json; an optional
// data/app-manifest.json overrides the members it names.
namespace kelvo::manifest {

// Language code to text ("en" -> "Reset"). Unset labels are written as null.
using MultilingualLabel = std::optional<std::map<std::string, std::string>>;

struct AppConfigUI {
  std::string type;  // "type"
  // "select": null or a list of options; options made by SelectOptions keep
  // their declared member order.
  nlohmann::ordered_json select;
};

struct Value {
  nlohmann::json default_value;  // "default"
};

// One configuration field.
struct AppConfig {
  std::string id;            // "id"
  MultilingualLabel label;   // "label"
  std::string value_type;    // "val_t"
  AppConfigUI ui;            // "ui"
  Value val;                 // "val"
  bool is_required = false;  // "is_required"
  std::string config_point;  // "config_point"
  bool hidden = false;       // "hidden"

  void Hide() { hidden = true; }
  void Show() { hidden = false; }
};

// One choice of a select field.
struct SelectOption {
  nlohmann::json val;       // "val"
  MultilingualLabel label;  // "label"
};
// The JSON list of options, for AppConfigUI::select: each option's "val"
// before its "label"; null for no options.
nlohmann::ordered_json SelectOptions(const std::vector<SelectOption>& options);

// One block of the settings screen.
struct AppUBLock {
  std::string id;                                   // "id"
  MultilingualLabel header;                         // "header"
  MultilingualLabel text;                           // "text"
  std::optional<std::vector<std::string>> configs;  // "configs"
  std::optional<std::vector<std::string>> buttons;  // "buttons"
  MultilingualLabel footer;                         // "footer"
  bool hidden = false;                              // "hidden"

  void Hide() { hidden = true; }
  void Show() { hidden = false; }
};

struct ButtonRequest {
  std::string service;         // "serv"
  std::string interface_type;  // "intf_t"
  std::string value;           // "val"
};

struct UIButton {
  std::string id;           // "id"
  MultilingualLabel label;  // "label"
  ButtonRequest req;        // "req"
  bool hidden = false;      // "hidden"

  void Hide() { hidden = true; }
  void Show() { hidden = false; }
};

// OAuth2 login settings for the user interface.
struct AppAuth {
  std::string type;                       // "type"
  std::string code_grant_login_page_url;  // "code_grant_login_page_url"
  std::string redirect_url;               // "redirect_url"
  std::string client_id;                  // "client_id"
  std::string secret;                     // "secret"
  std::string partner_id;                 // "partner_id"
  std::string auth_endpoint;              // "auth_endpoint"
};

struct AppService {
  std::string name;                                                    // "name"
  std::string alias;                                                   // "alias"
  std::string address;                                                 // "address"
  std::optional<std::vector<adapter::records::Interface>> interfaces;  // "interfaces"
};

// The reply to a button's command.
struct ButtonActionResponse {
  std::string operation;         // "op"
  std::string operation_status;  // "op_status"
  std::string next;              // "next"
  std::string error_code;        // "error_code"
  std::string error_text;        // "error_text"

  void WriteJson(JsonWriter& w) const;
};

class Manifest : public storage::JsonModel {
 public:
  std::optional<std::vector<AppConfig>> configs;      // "configs"
  std::optional<std::vector<AppUBLock>> ui_blocks;    // "ui_blocks"
  std::optional<std::vector<UIButton>> ui_buttons;    // "ui_buttons"
  AppAuth auth;                                       // "auth"
  std::optional<std::vector<std::string>> init_flow;  // "init_flow"
  std::optional<std::vector<AppService>> services;    // "services"
  lifecycle::AppStates app_state;                     // "app_state"
  // "config_state": the configuration record, members in the order they
  // were given.
  nlohmann::ordered_json config_state;

  // The first entry with exactly this ID, as a pointer into the manifest, or
  // nullptr.
  AppConfig* GetAppConfig(std::string_view id);
  UIButton* GetButton(std::string_view id);
  AppUBLock* GetUIBlock(std::string_view id);

  void WriteJson(JsonWriter& w) const override;
  Status ReadJson(const nlohmann::json& j) override;
  Result<std::string> SerializeToJson() const;
};

// An empty manifest.
std::shared_ptr<Manifest> New();

// Reads the manifest files anew at every Load.
class Loader {
 public:
  virtual ~Loader() = default;
  // A new, independent manifest; fails with
  // "manifest loader: failed to load the manifest: <cause>".
  virtual Result<std::shared_ptr<Manifest>> Load() const = 0;
};

std::shared_ptr<Loader> NewLoader(std::string work_dir);

}  // namespace kelvo::manifest
