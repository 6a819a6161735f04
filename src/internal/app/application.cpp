/*
 * Ties together the app's lifecycle states, its stored configuration, the cloud client and the
 * device adapter. A ping decides the connection and authentication states, and those states decide
 * which parts of the manifest are shown. Login stores the tokens before it pings; configuring
 * creates things in the adapter before it stores the selection. For the manifest the ping runs on
 * a detached thread, so that a slow cloud delays the check by no more than a time limit.
 */
#include "internal/app/application.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "common/clock.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace kelvo::internal::app {
namespace {

namespace lc = kelvo::lifecycle;

constexpr Duration kDefaultManifestTimeout = std::chrono::seconds(5);

constexpr char kDisconnectedWarning[] =
    "Warning! You're currently disconnected from MyUplink, please check your username and "
    "password or try again later.";
constexpr char kNoDevicesWarning[] =
    "Warning! Failed to retrieve any devices from MyUplink, please try again later.";

// Gives a readable type name for log messages, or the mangled one when demangling fails.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // The demangled name is allocated with malloc and belongs to the caller; free accepts the null
  // of a failed call.
  std::free(name);
  return out;
}

void SetEnglishText(manifest::AppUBLock& block, const std::string& text) {
  // The text is optional and is created when absent; entries for other languages stay as they are.
  if (!block.text) block.text.emplace();
  (*block.text)["en"] = text;
}

}  // namespace

std::string JoinURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/') && !base.ends_with("://")) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::string(base);
  if (base.ends_with("://")) return std::string(base) + std::string(path);
  return std::string(base) + "/" + std::string(path);
}

Application::Application(ApplicationConfig config) : c_(std::move(config)) {
  if (!c_.now) c_.now = [] { return TimePoint(std::chrono::system_clock::now()); };
}

// A failed ping is not an error of this call. It is recorded in the two states and the status is
// still Ok, so callers must read the outcome from the lifecycle.
Status Application::Check() {
  if (auto pinged = c_.client->Ping(); !pinged) {
    c_.lifecycle->SetAuthState(lc::kAuthStateNotAuthenticated);
    c_.lifecycle->SetConnectionState(lc::kConnectionStateDisconnected);
  } else {
    c_.lifecycle->SetAuthState(lc::kAuthStateAuthenticated);
    c_.lifecycle->SetConnectionState(lc::kConnectionStateConnected);
  }
  return Ok();
}

// Runs Check() with a time limit. A call that finds the previous check unfinished waits for that
// one, so repeated manifest requests during a hanging ping do not pile up threads.
void Application::CheckWithTimeout() {
  std::shared_ptr<CheckRun> run;
  {
    std::lock_guard lock(check_mu_);
    bool running = false;
    if (check_run_) {
      std::lock_guard run_lock(check_run_->mu);
      running = !check_run_->done;
    }
    if (!running) {
      check_run_ = std::make_shared<CheckRun>();
      // The thread shares ownership of the application and of the run, so both outlive a caller
      // that stopped waiting. This requires an application owned by a shared_ptr, as
      // NewApplication() makes it; otherwise shared_from_this throws.
      std::thread([self = shared_from_this(), run = check_run_] {
        NameThisThread("app-check");
        (void)self->Check();
        // Setting the flag under the lock keeps a waiter from missing the notification between
        // testing the flag and going to sleep.
        std::lock_guard done_lock(run->mu);
        run->done = true;
        run->cv.notify_all();
      }).detach();
    }
    run = check_run_;
  }
  Duration timeout = c_.config->GetManifestTimeout();
  if (timeout <= Duration::zero()) timeout = kDefaultManifestTimeout;
  // A plain sum with a huge timeout could overflow into a deadline in the past.
  const auto deadline = SaturatingAdd(std::chrono::steady_clock::now(), timeout);
  std::unique_lock lock(run->mu);
  if (!run->cv.wait_until(lock, deadline, [&] { return run->done; })) {
    log::Warn("application: check of connection status timeouted, assuming disconnected state");
    // The authentication state is left alone. The check itself goes on and still sets both states
    // when its ping returns.
    c_.lifecycle->SetConnectionState(lc::kConnectionStateDisconnected);
  }
}

Result<std::shared_ptr<manifest::Manifest>> Application::GetManifest() {
  auto loaded = c_.manifest_loader->Load();
  if (!loaded) {
    log::Error("application: failed to load the template", {{"error", loaded.error()}});
    return Fail("failed to load the template");
  }
  auto manifest = *loaded;
  // Must come before the states are read below, so that the manifest reflects this check.
  CheckWithTimeout();

  // The template's URLs are paths that get different bases: the login page the cloud's URL, the
  // auth endpoint the partner API's. They are changed in place, so each Load() has to give a fresh
  // manifest, or the next call would add the bases again.
  auto& auth = manifest->auth;
  auth.client_id = c_.config->GetMyUplinkClientID();
  auth.code_grant_login_page_url =
      JoinURL(c_.config->GetMyUplinkURL(), auth.code_grant_login_page_url);
  auth.auth_endpoint = JoinURL(c_.partner_url, auth.auth_endpoint);

  manifest::AppUBLock* block = manifest->GetUIBlock("configuration");
  if (c_.lifecycle->ConnectionState() == lc::kConnectionStateConnected) {
    auto devices = c_.available_devices();
    if (!devices) {
      // Without a device list the manifest is still returned, with a warning in place of the
      // choices.
      log::Error("application: failed to retrieve available devices", {{"error", devices.error()}});
      if (block) SetEnglishText(*block, kNoDevicesWarning);
    } else if (auto* field = manifest->GetAppConfig("selected_devices")) {
      std::vector<manifest::SelectOption> options;
      for (const auto& device : *devices) {
        options.push_back(
            {device.device_id, manifest::MultilingualLabel{{{"en", device.device_id}}}});
      }
      field->ui.select = manifest::SelectOptions(options);
      field->Show();
    }
  } else if (block) {
    SetEnglishText(*block, kDisconnectedWarning);
  }

  if (c_.lifecycle->AppState() == lc::kAppStateRunning) {
    if (auto* reset = manifest->GetUIBlock("reset")) reset->Show();
  }
  return manifest;
}

Status Application::Configure(std::shared_ptr<storage::JsonModel> value) {
  auto record = std::dynamic_pointer_cast<config::Config>(value);
  // The cast gives null for a null value as well as for another record type; the log message tells
  // the two apart.
  if (!record) {
    log::Error(fmt::format(
        "application: invalid config received, should be of {} type, "
        "received {} instead",
        TypeName(typeid(config::Config)), value ? TypeName(typeid(*value)) : std::string("nil")));
    return Fail("received an invalid configuration");
  }
  // An absent selection changes nothing. An empty list is a selection: it is passed on as no seeds
  // and stored.
  if (!record->selected_devices) return Ok();
  const auto& selected = *record->selected_devices;

  auto devices = c_.available_devices();
  if (!devices) {
    log::Error("application: failed to retrieve available devices", {{"error", devices.error()}});
    return Fail("failed to retrieve available devices");
  }
  adapter::ThingSeeds seeds;
  for (const auto& device : *devices) {
    // Selected ids without an available device get no seed but are still stored. With A and B
    // selected and B and C available, the seed is B and the stored list A, B.
    if (std::find(selected.begin(), selected.end(), device.device_id) == selected.end()) continue;
    seeds.push_back(adapter::ThingSeed{.id = device.device_id, .info = device.info});
  }
  // Comes before storing, so a failure here leaves the old selection in the configuration.
  if (auto ensured = c_.adapter->EnsureThings(seeds); !ensured) {
    log::Error("application: failed to ensure things", {{"error", ensured.error()}});
    return Fail("failed to ensure things");
  }
  if (auto stored = c_.config->SetSelectedDevices(selected); !stored) {
    log::Error("application: failed to persist the configuration", {{"error", stored.error()}});
    return Fail("failed to persist the configuration");
  }
  return Ok();
}

Status Application::Authorize(const auth::OAuth2TokenResponse& tokens) {
  TimePoint expiry = auth::ExpiryAfter(c_.now(), tokens.expires_in);
  if (auto stored =
          c_.config->SetMyUplinkCredentials(tokens.access_token, tokens.refresh_token, expiry);
      !stored) {
    log::Error("application: failed to persist the configuration", {{"error", stored.error()}});
    return Fail("failed to persist the configuration");
  }
  (void)Check();
  // The state just set by Check() tells whether the new tokens work. If they do not, they stay
  // stored and the app counts as not configured.
  if (c_.lifecycle->ConnectionState() == lc::kConnectionStateConnected) {
    c_.lifecycle->SetAppState(lc::kAppStateRunning);
    c_.lifecycle->SetConfigState(lc::kConfigStateConfigured);
  } else {
    c_.lifecycle->SetAppState(lc::kAppStateNotConfigured);
    c_.lifecycle->SetConfigState(lc::kConfigStateNotConfigured);
  }
  return Ok();
}

Status Application::Logout() {
  // Initialize() takes an empty refresh token to mean logged out, so this also holds after a
  // restart.
  if (auto stored = c_.config->SetMyUplinkCredentials("", "", ZeroTime()); !stored) {
    log::Error("application: failed to persist the configuration", {{"error", stored.error()}});
    return Fail("failed to persist the configuration");
  }
  (void)Check();
  c_.lifecycle->SetAppState(lc::kAppStateNotConfigured);
  c_.lifecycle->SetConfigState(lc::kConfigStateNotConfigured);
  return Ok();
}

Status Application::Initialize() {
  if (auto initialized = c_.adapter->InitializeThings(); !initialized) {
    return Fail("application: failed to initialize things", initialized.error());
  }
  // A stored refresh token is enough to count as configured and running, even if the ping that
  // follows fails.
  if (!c_.config->GetMyUplinkRefreshToken().empty()) {
    c_.lifecycle->SetAppState(lc::kAppStateRunning);
    c_.lifecycle->SetConfigState(lc::kConfigStateConfigured);
    return Check();
  }
  c_.lifecycle->SetAppState(lc::kAppStateNotConfigured);
  c_.lifecycle->SetConfigState(lc::kConfigStateNotConfigured);
  c_.lifecycle->SetAuthState(lc::kAuthStateNotAuthenticated);
  c_.lifecycle->SetConnectionState(lc::kConnectionStateDisconnected);
  return Ok();
}

Status Application::Reset() {
  // Done first, so that when it fails the configuration is still there and the reset can be
  // repeated.
  if (auto destroyed = c_.adapter->DestroyAllThings(); !destroyed) {
    log::Error("application: failed to destroy all things", {{"error", destroyed.error()}});
    return Fail("failed to destroy all things");
  }
  if (auto reset = c_.config->Reset(); !reset) {
    log::Error("application: failed to reset configuration", {{"error", reset.error()}});
    return Fail("failed to reset configuration");
  }
  c_.lifecycle->SetAppState(lc::kAppStateNotConfigured);
  c_.lifecycle->SetConfigState(lc::kConfigStateNotConfigured);
  // Set directly instead of through Check(), so a reset needs no ping.
  c_.lifecycle->SetConnectionState(lc::kConnectionStateDisconnected);
  c_.lifecycle->SetAuthState(lc::kAuthStateNotAuthenticated);
  return Ok();
}

Status Application::Uninstall() { return Reset(); }

std::shared_ptr<Application> NewApplication(ApplicationConfig config) {
  return std::make_shared<Application>(std::move(config));
}

}  // namespace kelvo::internal::app
