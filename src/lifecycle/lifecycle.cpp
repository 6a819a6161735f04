/*
 * Keeps four named states (app, connection, config, auth) and tells subscribers about each change
 * through a queue per listener. The setters go through Set, which compares, stores and emits while
 * holding state_mu_; emitting then takes listeners_mu_. Code that needs both locks must take them
 * in that order, or it can deadlock with a setter. WaitFor is built from the public calls and
 * holds neither lock while it waits.
 */
#include "lifecycle/lifecycle.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_writer.h"
#include "common/log.h"

namespace kelvo::lifecycle {
namespace {

// Copies a text member when present; null and missing leave it empty.
void ReadText(const nlohmann::json& json, const char* key, std::string& target) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return;
  target = it->get<std::string>();
}

}  // namespace

// All six keys are written even when their text is empty. They must match the keys that from_json
// reads, or a round trip loses members.
void AppStates::WriteJson(JsonWriter& writer) const {
  writer.BeginObject();
  writer.Key("app").String(app);
  writer.Key("connection").String(connection);
  writer.Key("config").String(config);
  writer.Key("auth").String(auth);
  writer.Key("last_error_text").String(last_error_text);
  writer.Key("last_error_code").String(last_error_code);
  writer.EndObject();
}

Result<std::string> AppStates::SerializeToJson() const {
  JsonWriter writer;
  WriteJson(writer);
  return writer.Finish();
}

void from_json(const nlohmann::json& json, AppStates& states) {
  // Starts from empty states, so values from an earlier read do not survive when a key is missing
  // or null.
  states = AppStates{};
  if (json.is_null()) return;
  if (!json.is_object()) {
    // Throws the type_error that the library itself raises for a text member of the wrong type, so
    // callers can handle both alike.
    throw nlohmann::json::type_error::create(
        302, fmt::format("app states must be an object, not {}", json.type_name()), &json);
  }
  ReadText(json, "app", states.app);
  ReadText(json, "connection", states.connection);
  ReadText(json, "config", states.config);
  ReadText(json, "auth", states.auth);
  ReadText(json, "last_error_text", states.last_error_text);
  ReadText(json, "last_error_code", states.last_error_code);
}

// The getters return copies, because a reference could be read after the lock is gone, while a
// setter is changing the string.
std::string Lifecycle::AppState() const {
  std::shared_lock lock(state_mu_);
  return app_state_;
}

std::string Lifecycle::ConnectionState() const {
  std::shared_lock lock(state_mu_);
  return connection_state_;
}

std::string Lifecycle::ConfigState() const {
  std::shared_lock lock(state_mu_);
  return config_state_;
}

std::string Lifecycle::AuthState() const {
  std::shared_lock lock(state_mu_);
  return auth_state_;
}

// Takes no lock: the caller must hold state_mu_ for the call and for as long as it uses the
// pointer. An unknown type gives nullptr, which GetState turns into an empty string.
const std::string* Lifecycle::Find(std::string_view type) const {
  if (type == kAppStateType) return &app_state_;
  if (type == kConnectionStateType) return &connection_state_;
  if (type == kConfigStateType) return &config_state_;
  if (type == kAuthStateType) return &auth_state_;
  return nullptr;
}

std::string Lifecycle::GetState(std::string_view type) const {
  std::shared_lock lock(state_mu_);
  const std::string* state = Find(type);
  return state ? *state : std::string();
}

AppStates Lifecycle::GetAllStates() const {
  // One lock for all four reads gives a snapshot of a single moment, which four separate getter
  // calls could not promise. The last_error members are not filled here.
  std::shared_lock lock(state_mu_);
  return AppStates{
      .app = app_state_,
      .connection = connection_state_,
      .config = config_state_,
      .auth = auth_state_,
  };
}

void Lifecycle::SetAppState(std::string_view state, Params params) {
  Set(&app_state_, kAppStateType, state, std::move(params));
}

void Lifecycle::SetConnectionState(std::string_view state) {
  Set(&connection_state_, kConnectionStateType, state, {});
}

void Lifecycle::SetConfigState(std::string_view state) {
  Set(&config_state_, kConfigStateType, state, {});
}

void Lifecycle::SetAuthState(std::string_view state) {
  Set(&auth_state_, kAuthStateType, state, {});
}

void Lifecycle::Set(std::string* current, std::string_view type, std::string_view state,
                    Params params) {
  std::unique_lock lock(state_mu_);
  // Setting the same state again sends no event, even if the params differ.
  if (*current == state) return;
  current->assign(state);
  // Emitting under state_mu_ puts the events into the queues in the order of the changes; after an
  // unlock, two setters could deliver theirs the other way round.
  EmitStateChangeEvent(type, state, params);
}

void Lifecycle::EmitStateChangeEvent(std::string_view type, std::string_view state,
                                     const Params& params) {
  std::shared_lock lock(listeners_mu_);
  for (const auto& [id, queue] : listeners_) {
    // Each listener gets its own event because the push moves it away.
    SystemEvent event{std::string(type), std::string(state), params};
    // A full queue costs that listener this event but does not hold up the setter or the other
    // listeners.
    if (!queue->TryPush(std::move(event))) {
      log::Warn(fmt::format(
          "lifecycle: state event listener for ID {} is busy, state change event {} for {} was "
          "dropped",
          id, type, state));
    }
  }
}

std::shared_ptr<EventQueue> Lifecycle::Subscribe(const std::string& id, std::size_t buffer_size) {
  std::unique_lock lock(listeners_mu_);
  auto [it, inserted] = listeners_.try_emplace(id);
  // A second subscription under the same id shares the existing queue, and its buffer_size is
  // ignored. The entry is briefly a null pointer, which no emitter can see because the lock is
  // exclusive.
  if (inserted) it->second = std::make_shared<EventQueue>(buffer_size);
  return it->second;
}

void Lifecycle::Unsubscribe(const std::string& id) {
  std::unique_lock lock(listeners_mu_);
  // Drops only the map's reference; a subscriber that still holds the queue can use it, but gets
  // no further state events.
  listeners_.erase(id);
}

bool Lifecycle::HasListener(const std::string& id) const {
  std::shared_lock lock(listeners_mu_);
  return listeners_.contains(id);
}

// Blocks without a time limit and gives no sign of whether the state was reached or the queue
// closed. The id should be the caller's own: an existing subscription under it would share its
// events with this loop and be removed at the end.
void Lifecycle::WaitFor(const std::string& id, std::string_view type, std::string_view state) {
  // Listening starts before the current value is read, so a change in between
  // is not missed.
  auto queue = Subscribe(id, 5);
  if (GetState(type) != state) {
    while (true) {
      std::optional<SystemEvent> event = queue->Pop();
      // Nothing more can arrive on a closed queue.
      if (!event) break;
      // A matching event is enough even if the state has moved on since, so the caller cannot
      // assume that it still holds on return.
      if (event->type == type && event->state == state) break;
      // The awaited change may have been dropped while the queue was full;
      // the current value still tells whether it happened.
      if (GetState(type) == state) break;
    }
  }
  Unsubscribe(id);
}

std::shared_ptr<Lifecycle> New() { return std::make_shared<Lifecycle>(); }

}  // namespace kelvo::lifecycle
