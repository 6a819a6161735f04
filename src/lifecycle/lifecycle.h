#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/bounded_queue.h"
#include "common/error.h"

namespace kelvo {
class JsonWriter;
}

namespace kelvo::lifecycle {

// State kinds.
inline constexpr std::string_view kAppStateType = "APP_STATE";
inline constexpr std::string_view kConnectionStateType = "CONN_STATE";
inline constexpr std::string_view kConfigStateType = "CONFIG_STATE";
inline constexpr std::string_view kAuthStateType = "AUTH_STATE";

// Values of the app state.
inline constexpr std::string_view kAppStateStarting = "STARTING";
inline constexpr std::string_view kAppStateRunning = "RUNNING";
inline constexpr std::string_view kAppStateNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view kAppStateStartupError = "STARTUP_ERROR";
inline constexpr std::string_view kAppStateTerminating = "TERMINATING";

// Values of the connection state (to the cloud account).
inline constexpr std::string_view kConnectionStateNA = "NA";
inline constexpr std::string_view kConnectionStateConnected = "CONNECTED";
inline constexpr std::string_view kConnectionStateDisconnected = "DISCONNECTED";

// Values of the configuration state.
inline constexpr std::string_view kConfigStateNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view kConfigStateConfigured = "CONFIGURED";

// Values of the authentication state.
inline constexpr std::string_view kAuthStateNA = "NA";
inline constexpr std::string_view kAuthStateAuthenticated = "AUTHENTICATED";
inline constexpr std::string_view kAuthStateNotAuthenticated = "NOT_AUTHENTICATED";

// Details attached to an app-state change.
using Params = std::map<std::string, std::string>;

// One state change as delivered to listeners.
struct SystemEvent {
  std::string type;   // the state kind, e.g. "APP_STATE"
  std::string state;  // the new value
  Params params;      // given with app-state changes only

  bool operator==(const SystemEvent&) const = default;
};

using EventQueue = BoundedQueue<SystemEvent>;

// The four states as reported on the bus. JSON members are written in the
// order declared here, none left out when empty.
struct AppStates {
  std::string app;              // "app"
  std::string connection;       // "connection"
  std::string config;           // "config"
  std::string auth;             // "auth"
  std::string last_error_text;  // "last_error_text"
  std::string last_error_code;  // "last_error_code"

  // Writes the record as one JSON object value.
  void WriteJson(JsonWriter& writer) const;
  // The record as compact JSON.
  Result<std::string> SerializeToJson() const;

  bool operator==(const AppStates&) const = default;
};

// Reads the record: unknown keys are ignored, missing or null members stay
// empty; a member of another type than text throws nlohmann's type_error.
void from_json(const nlohmann::json& json, AppStates& states);

// Holds the app, connection, configuration and authentication states and
// announces every change to the registered listeners. A change is offered to
// each listener's queue without waiting: a listener whose queue is full loses
// that event (with a warning) and never delays the thread that set the state.
// Any text can be set for any kind; transitions are not restricted.
class Lifecycle {
 public:
  // App "STARTING", connection "NA", configuration "NOT_CONFIGURED",
  // authentication "NA", no listeners.
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  std::string AppState() const;
  std::string ConnectionState() const;
  std::string ConfigState() const;
  std::string AuthState() const;

  // The current value of the given kind; empty for an unknown kind.
  std::string GetState(std::string_view type) const;
  // A consistent snapshot of the four states, error members empty.
  AppStates GetAllStates() const;

  // Each setter stores the value and announces the change, unless the value
  // equals the current one (then nothing happens).
  void SetAppState(std::string_view state, Params params = {});
  void SetConnectionState(std::string_view state);
  void SetConfigState(std::string_view state);
  void SetAuthState(std::string_view state);

  // The event queue of the listener `id`. An existing listener keeps its queue
  // (and `buffer_size` is ignored); otherwise a queue holding up to
  // `buffer_size` events (at least one) is registered under `id`.
  std::shared_ptr<EventQueue> Subscribe(const std::string& id, std::size_t buffer_size);
  // Removes the listener if present. Its queue is left open; it simply
  // receives no more events.
  void Unsubscribe(const std::string& id);
  bool HasListener(const std::string& id) const;

  // Blocks until the state of `type` has the value `state`, listening under
  // `id` meanwhile; the listener is removed before returning. Also returns
  // when the listener's queue is closed by another holder of it.
  void WaitFor(const std::string& id, std::string_view type, std::string_view state);

 private:
  // Sets `*current` under the state lock and announces the change while that
  // lock is still held, so announcements follow the order of the changes.
  void Set(std::string* current, std::string_view type, std::string_view state, Params params);
  // Called with the state lock held; takes the listener lock for reading.
  void EmitStateChangeEvent(std::string_view type, std::string_view state, const Params& params);
  // Called with the state lock held.
  const std::string* Find(std::string_view type) const;

  // Lock order: state_mu_ before listeners_mu_, never the other way round.
  mutable std::shared_mutex state_mu_;
  std::string app_state_{kAppStateStarting};
  std::string connection_state_{kConnectionStateNA};
  std::string config_state_{kConfigStateNotConfigured};
  std::string auth_state_{kAuthStateNA};

  mutable std::shared_mutex listeners_mu_;
  std::map<std::string, std::shared_ptr<EventQueue>, std::less<>> listeners_;
};

// Makes a lifecycle in its initial states, to be shared by its users.
std::shared_ptr<Lifecycle> New();

}  // namespace kelvo::lifecycle
