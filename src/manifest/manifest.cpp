/*
 * Converts the manifest to and from JSON and loads it from the working directory. Reading works on
 * a manifest that may already hold values: a list the document leaves out stays as it was, one it
 * names is replaced whole. Each Read function collects plain members through a MemberReader, whose
 * Finish gives the status, then decodes nested records, and the first failure ends the read. The
 * Write functions emit fixed keys in a fixed order, and these keys must match those the Read
 * functions ask for. The loader ties this together by handing a new manifest to a store that fills
 * it.
 */
#include "manifest/manifest.h"

#include "storage/json_members.h"

namespace kelvo::manifest {
namespace {

using storage::MemberReader;

// The text names the record and the key: a "ui" member of the wrong type in an AppConfig gives a
// message ending in "into field AppConfig.ui of type AppConfigUI".
Error FieldError(std::string_view record, std::string_view key, const nlohmann::json& value,
                 std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {}.{} of type {}",
                storage::JsonTypeName(value), record, key, type);
}

// Reads a list of records: null unsets the list; each element is decoded
// into a fresh record by `read`.
template <typename T, typename Read>
Status ReadList(const nlohmann::json& j, std::string_view record, std::string_view key,
                std::optional<std::vector<T>>& out, Read read) {
  // A missing key is not the same as null: it leaves `out` untouched, so a later document that
  // does not mention the list keeps the entries read before.
  if (!j.is_object() || !j.contains(key)) return Ok();
  const auto& value = j.at(std::string(key));
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  if (!value.is_array()) return Fail(FieldError(record, key, value, "[]object"));
  // Elements are collected aside and moved into `out` only when all have been decoded, so a bad
  // element leaves the earlier list intact. The new list replaces the old one; entries are not
  // merged by ID.
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    // A null element is let through and handed to `read` like an object; other types fail here,
    // before `read` sees them.
    if (!element.is_object() && !element.is_null()) {
      return Fail(FieldError(record, key, element, "object"));
    }
    // Declared inside the loop, so a member that one element leaves out gets its default and not
    // the value of the element before it.
    T item;
    if (auto status = read(element, item); !status) return status;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

void WriteLabel(JsonWriter& w, const MultilingualLabel& label) {
  storage::WriteStringMap(w, label);
}

Status ReadConfig(const nlohmann::json& j, AppConfig& c) {
  MemberReader r(j, "AppConfig");
  // Nested records are first taken as raw JSON. Starting from null makes a missing member and an
  // explicit null look alike below: both leave the nested record at its defaults.
  nlohmann::json ui = nullptr, val = nullptr, select = nullptr;
  r.Read("id", c.id)
      .Read("label", c.label)
      .Read("val_t", c.value_type)
      .Read("ui", ui)
      .Read("val", val)
      .Read("is_required", c.is_required)
      .Read("config_point", c.config_point)
      .Read("hidden", c.hidden);
  if (auto status = r.Finish(); !status) return status;
  if (!ui.is_null()) {
    if (!ui.is_object()) return Fail(FieldError("AppConfig", "ui", ui, "AppConfigUI"));
    MemberReader u(ui, "AppConfigUI");
    u.Read("type", c.ui.type).Read("select", select);
    if (auto status = u.Finish(); !status) return status;
    // Copied only when the key is present. The value comes from a plain nlohmann::json, which
    // sorts object members by key, so an option read from a document has "label" before "val",
    // unlike one made by SelectOptions.
    if (ui.contains("select")) c.ui.select = select;
  }
  if (!val.is_null()) {
    if (!val.is_object()) return Fail(FieldError("AppConfig", "val", val, "Value"));
    MemberReader v(val, "Value");
    // The default is kept as JSON of whatever type it has; it is not compared with `value_type`.
    v.Read("default", c.val.default_value);
    if (auto status = v.Finish(); !status) return status;
  }
  return Ok();
}

void WriteConfig(JsonWriter& w, const AppConfig& c) {
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("label");
  WriteLabel(w, c.label);
  w.Key("val_t").String(c.value_type);
  // "ui" and "val" are written as objects even if the document read had none, so a reader of the
  // output can rely on both being there.
  w.Key("ui").BeginObject();
  w.Key("type").String(c.ui.type);
  w.Key("select").Json(c.ui.select);
  w.EndObject();
  w.Key("val").BeginObject();
  w.Key("default").Json(c.val.default_value);
  w.EndObject();
  w.Key("is_required").Bool(c.is_required);
  w.Key("config_point").String(c.config_point);
  w.Key("hidden").Bool(c.hidden);
  w.EndObject();
}

Status ReadBlock(const nlohmann::json& j, AppUBLock& b) {
  MemberReader r(j, "AppUBLock");
  // The strings in "configs" and "buttons" are taken as they stand; they are not looked up in the
  // manifest's own lists.
  r.Read("id", b.id)
      .Read("header", b.header)
      .Read("text", b.text)
      .Read("configs", b.configs)
      .Read("buttons", b.buttons)
      .Read("footer", b.footer)
      .Read("hidden", b.hidden);
  return r.Finish();
}

void WriteBlock(JsonWriter& w, const AppUBLock& b) {
  w.BeginObject();
  w.Key("id").String(b.id);
  w.Key("header");
  WriteLabel(w, b.header);
  w.Key("text");
  WriteLabel(w, b.text);
  w.Key("configs");
  storage::WriteStrings(w, b.configs);
  w.Key("buttons");
  storage::WriteStrings(w, b.buttons);
  w.Key("footer");
  WriteLabel(w, b.footer);
  w.Key("hidden").Bool(b.hidden);
  w.EndObject();
}

Status ReadButton(const nlohmann::json& j, UIButton& b) {
  MemberReader r(j, "UIButton");
  nlohmann::json req = nullptr;
  r.Read("id", b.id).Read("label", b.label).Read("req", req).Read("hidden", b.hidden);
  if (auto status = r.Finish(); !status) return status;
  // Without a "req" object the button is still accepted, with the three request members left
  // empty.
  if (!req.is_null()) {
    if (!req.is_object()) return Fail(FieldError("UIButton", "req", req, "object"));
    MemberReader q(req, "UIButtonReq");
    q.Read("serv", b.req.service).Read("intf_t", b.req.interface_type).Read("val", b.req.value);
    return q.Finish();
  }
  return Ok();
}

void WriteButton(JsonWriter& w, const UIButton& b) {
  w.BeginObject();
  w.Key("id").String(b.id);
  w.Key("label");
  WriteLabel(w, b.label);
  w.Key("req").BeginObject();
  w.Key("serv").String(b.req.service);
  w.Key("intf_t").String(b.req.interface_type);
  w.Key("val").String(b.req.value);
  w.EndObject();
  w.Key("hidden").Bool(b.hidden);
  w.EndObject();
}

Status ReadService(const nlohmann::json& j, AppService& s) {
  MemberReader r(j, "AppService");
  r.Read("name", s.name).Read("alias", s.alias).Read("address", s.address);
  if (auto status = r.Finish(); !status) return status;
  // Interfaces belong to the adapter records and have their own decoder, which returns a Result.
  // The lambda turns that into the status and output parameter ReadList expects and passes the
  // decoder's error on unchanged.
  return ReadList(j, "AppService", "interfaces", s.interfaces,
                  [](const nlohmann::json& element, adapter::records::Interface& out) -> Status {
                    auto decoded = adapter::records::DecodeInterface(element);
                    if (!decoded) return Fail(decoded.error());
                    out = std::move(*decoded);
                    return Ok();
                  });
}

void WriteService(JsonWriter& w, const AppService& s) {
  w.BeginObject();
  w.Key("name").String(s.name);
  w.Key("alias").String(s.alias);
  w.Key("address").String(s.address);
  w.Key("interfaces");
  // The loop is spelled out because an interface writes itself through a member function, while
  // WriteList calls a free function with the writer first. The treatment of an unset list is the
  // same as there.
  if (!s.interfaces) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& i : *s.interfaces) i.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

template <typename T, typename Write>
void WriteList(JsonWriter& w, const std::optional<std::vector<T>>& list, Write write) {
  // An unset list becomes null and an empty one becomes [], and ReadList maps them back the same
  // way, so the difference survives a round trip.
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) write(w, item);
  w.EndArray();
}

template <typename T>
T* FindById(std::optional<std::vector<T>>& list, std::string_view id) {
  // Searches from the front, so of two entries with the same ID only the first can be reached. The
  // pointer refers to an element of the vector and becomes invalid when the list is replaced or
  // reallocated, for example by a later ReadJson.
  if (!list) return nullptr;
  for (auto& item : *list) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Holds nothing but the directory, so no manifest is shared between calls and a caller may change
// the one it got without affecting later loads.
class LoaderImpl : public Loader {
 public:
  explicit LoaderImpl(std::string work_dir) : work_dir_(std::move(work_dir)) {}

  Result<std::shared_ptr<Manifest>> Load() const override {
    auto manifest = New();
    auto store = storage::New(manifest, work_dir_, "app-manifest.json");
    // The store was given the same manifest object, so loading fills it in place. On failure that
    // object is dropped and the caller gets only the error.
    if (auto loaded = store->Load(); !loaded) {
      return Fail("manifest loader: failed to load the manifest", loaded.error());
    }
    return manifest;
  }

 private:
  std::string work_dir_;
};

}  // namespace

nlohmann::ordered_json SelectOptions(const std::vector<SelectOption>& options) {
  // No options give null rather than [], which is also what an AppConfigUI has when "select" was
  // never set.
  if (options.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& o : options) {
    // An ordered object keeps insertion order, so "val" must be set before "label"; a plain
    // nlohmann::json would sort "label" first.
    nlohmann::ordered_json option = nlohmann::ordered_json::object();
    option["val"] = o.val;
    // Both branches have to be of the same type; the default-constructed value is JSON null,
    // written for an option without a label.
    option["label"] = o.label ? nlohmann::ordered_json(*o.label) : nlohmann::ordered_json();
    out.push_back(std::move(option));
  }
  return out;
}

void ButtonActionResponse::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("op").String(operation);
  w.Key("op_status").String(operation_status);
  w.Key("next").String(next);
  w.Key("error_code").String(error_code);
  w.Key("error_text").String(error_text);
  w.EndObject();
}

// The three lookups pay no regard to `hidden`, so a hidden entry can be found and shown again.
AppConfig* Manifest::GetAppConfig(std::string_view id) { return FindById(configs, id); }
UIButton* Manifest::GetButton(std::string_view id) { return FindById(ui_buttons, id); }
AppUBLock* Manifest::GetUIBlock(std::string_view id) { return FindById(ui_blocks, id); }

void Manifest::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("configs");
  WriteList(w, configs, WriteConfig);
  w.Key("ui_blocks");
  WriteList(w, ui_blocks, WriteBlock);
  w.Key("ui_buttons");
  WriteList(w, ui_buttons, WriteButton);
  w.Key("auth").BeginObject();
  w.Key("type").String(auth.type);
  w.Key("code_grant_login_page_url").String(auth.code_grant_login_page_url);
  w.Key("redirect_url").String(auth.redirect_url);
  w.Key("client_id").String(auth.client_id);
  w.Key("secret").String(auth.secret);
  w.Key("partner_id").String(auth.partner_id);
  w.Key("auth_endpoint").String(auth.auth_endpoint);
  w.EndObject();
  w.Key("init_flow");
  storage::WriteStrings(w, init_flow);
  w.Key("services");
  WriteList(w, services, WriteService);
  w.Key("app_state");
  app_state.WriteJson(w);
  w.Key("config_state").Json(config_state);
  w.EndObject();
}

// Changes the manifest step by step and does not roll back: if a service is malformed, the
// configs, blocks and buttons of the same document have already been replaced when the error
// returns.
Status Manifest::ReadJson(const nlohmann::json& j) {
  MemberReader r(j, "Manifest");
  nlohmann::json auth_json = nullptr, states = nullptr, config = nullptr;
  r.Read("init_flow", init_flow).Read("auth", auth_json).Read("app_state", states);
  if (j.is_object() && j.contains("config_state")) r.Read("config_state", config);
  if (auto status = r.Finish(); !status) return status;
  // `config` is null both for a missing key and for an explicit null, so the key itself is tested:
  // {"config_state":null} clears the record, while {} keeps the one held.
  if (j.is_object() && j.contains("config_state")) config_state = config;
  if (auto s = ReadList(j, "Manifest", "configs", configs, ReadConfig); !s) return s;
  if (auto s = ReadList(j, "Manifest", "ui_blocks", ui_blocks, ReadBlock); !s) return s;
  if (auto s = ReadList(j, "Manifest", "ui_buttons", ui_buttons, ReadButton); !s) return s;
  if (auto s = ReadList(j, "Manifest", "services", services, ReadService); !s) return s;
  if (!auth_json.is_null()) {
    if (!auth_json.is_object()) return Fail(FieldError("Manifest", "auth", auth_json, "AppAuth"));
    // Decoded straight into the `auth` already held, not into a fresh record as list elements are.
    MemberReader a(auth_json, "AppAuth");
    a.Read("type", auth.type)
        .Read("code_grant_login_page_url", auth.code_grant_login_page_url)
        .Read("redirect_url", auth.redirect_url)
        .Read("client_id", auth.client_id)
        .Read("secret", auth.secret)
        .Read("partner_id", auth.partner_id)
        .Read("auth_endpoint", auth.auth_endpoint);
    if (auto status = a.Finish(); !status) return status;
  }
  if (!states.is_null()) {
    if (!states.is_object()) return Fail(FieldError("Manifest", "app_state", states, "AppStates"));
    // from_json reports a member of the wrong type by throwing, for example for {"app":5}. The
    // exception is turned into a status here, since callers of ReadJson expect errors as return
    // values; the message then names "app_state" as a whole and not the member.
    try {
      from_json(states, app_state);
    } catch (const std::exception&) {
      return Fail(FieldError("Manifest", "app_state", states, "AppStates"));
    }
  }
  return Ok();
}

Result<std::string> Manifest::SerializeToJson() const {
  JsonWriter w;
  WriteJson(w);
  // Finish returns a Result, so an error from the writer reaches the caller instead of a partial
  // text.
  return w.Finish();
}

std::shared_ptr<Manifest> New() { return std::make_shared<Manifest>(); }

std::shared_ptr<Loader> NewLoader(std::string work_dir) {
  return std::make_shared<LoaderImpl>(std::move(work_dir));
}

}  // namespace kelvo::manifest
