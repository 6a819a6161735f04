#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/token_response.h"
#include "common/duration.h"
#include "common/error.h"
#include "lifecycle/lifecycle.h"
#include "manifest/manifest.h"
#include "router/handler.h"
#include "router/router.h"
#include "storage/storage.h"
#include "task/task.h"

// The hub's app-management commands (state, configuration, manifest,
// uninstall, reset, tokens, logout) and the app's background tasks, built
// over an application object that the program supplies.
namespace kelvo::app {

// What every application offers.
class App {
 public:
  virtual ~App() = default;
  // `config` is a record made by the configuration factory and decoded from
  // the request.
  virtual Status Configure(std::shared_ptr<storage::JsonModel> config) = 0;
  virtual Result<std::shared_ptr<manifest::Manifest>> GetManifest() = 0;
  virtual Status Uninstall() = 0;
};

// Optional abilities; a route or task exists only for those offered.
class ResettableApp {
 public:
  virtual ~ResettableApp() = default;
  virtual Status Reset() = 0;
};
class LogoutableApp {
 public:
  virtual ~LogoutableApp() = default;
  virtual Status Logout() = 0;
};
class AuthorizableApp : public LogoutableApp {
 public:
  virtual Status Authorize(const auth::OAuth2TokenResponse& tokens) = 0;
};
class InitializableApp {
 public:
  virtual ~InitializableApp() = default;
  virtual Status Initialize() = 0;
};
class CheckableApp {
 public:
  virtual ~CheckableApp() = default;
  virtual Status Check() = 0;
};

// Makes a new, empty configuration record.
using ConfigFactory = std::function<std::shared_ptr<storage::JsonModel>()>;

struct RouteAppConfig {
  std::string service_name;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  // Its model is the current configuration record.
  std::shared_ptr<storage::Storage> config_store;
  ConfigFactory config_factory;
  // Shared by every handler that changes the app.
  std::shared_ptr<router::MessageHandlerLocker> locker;
  std::shared_ptr<App> app;
};

// The app routes in their fixed order: get_state, get_extended_report,
// get_manifest, extended_set, uninstall, then reset (ResettableApp), then
// set_tokens and logout (AuthorizableApp).
std::vector<router::Routing> RouteApp(const RouteAppConfig& config);

router::Routing RouteCmdAppGetState(const RouteAppConfig& config);
router::Routing RouteCmdConfigGetExtendedReport(const RouteAppConfig& config);
router::Routing RouteCmdAppGetManifest(const RouteAppConfig& config);
router::Routing RouteCmdConfigExtendedSet(const RouteAppConfig& config);
router::Routing RouteCmdAppUninstall(const RouteAppConfig& config);
router::Routing RouteCmdAppReset(const RouteAppConfig& config, std::shared_ptr<ResettableApp> app);
router::Routing RouteCmdAuthSetTokens(const RouteAppConfig& config,
                                      std::shared_ptr<AuthorizableApp> app);
router::Routing RouteCmdAuthLogout(const RouteAppConfig& config,
                                   std::shared_ptr<LogoutableApp> app);

// A handler for a button command: the action gets the request's text value
// (empty when it is not text) and gives the button's response.
using ConfigAction = std::function<manifest::ButtonActionResponse(const std::string& value)>;
std::shared_ptr<router::MessageHandler> HandleConfigActionCommand(const RouteAppConfig& config,
                                                                  std::string reply_type,
                                                                  ConfigAction action);

// The configuration record as published: every member of the store's
// current record, with the password and token members emptied.
Result<std::string> PublishedConfiguration(const storage::Storage& store);

struct TaskAppSettings {
  Duration initialization_retry = std::chrono::minutes(5);
  Duration check = std::chrono::minutes(30);
  // How soon the check is repeated after it found the cloud unreachable.
  Duration recheck = std::chrono::minutes(1);
};

// Initialization (once at start), its retry while the app state is
// "STARTUP_ERROR" (first retry one interval after the start), and the check
// while the app is "RUNNING"; each only when the application offers it.
// While a running app's connection state is "DISCONNECTED", the check also
// runs every `recheck`: the tasks that need the cloud wait for "CONNECTED",
// and one failed check must not keep them waiting for the next regular one
// once the cloud answers again.
task::Tasks TaskApp(std::shared_ptr<App> app, std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                    TaskAppSettings settings = {});

}  // namespace kelvo::app
