#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "app/app.h"
#include "common/timestamp.h"
#include "hub/info.h"
#include "internal/config/config.h"
#include "internal/myuplink/client.h"
#include "lifecycle/lifecycle.h"
#include "manifest/manifest.h"
#include "root/root.h"

// The program's answer to the hub's app management: manifest, device
// selection, OAuth2 tokens, connection checks, initialisation, reset and
// uninstall, keeping the lifecycle states in step with what it finds.
namespace kelvo::internal::app {

// One heater of the user's account: its identifier and the information
// stored with its thing.
struct AvailableDevice {
  std::string device_id;
  nlohmann::ordered_json info;  // a record: members in their declared order
};
using DeviceLister = std::function<Result<std::vector<AvailableDevice>>()>;

struct ApplicationConfig {
  std::shared_ptr<config::Service> config;
  hub::Info info;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::shared_ptr<manifest::Loader> manifest_loader;
  std::shared_ptr<adapter::Adapter> adapter;
  std::shared_ptr<myuplink::Client> client;
  // The heaters of the account, in the account's order.
  DeviceLister available_devices;
  // Base address of the partner API for the hub's environment.
  std::string partner_url;
  std::function<TimePoint()> now;
};

class Application : public kelvo::app::App,
                    public kelvo::app::ResettableApp,
                    public kelvo::app::AuthorizableApp,
                    public kelvo::app::InitializableApp,
                    public kelvo::app::CheckableApp,
                    public root::Resetter,
                    public std::enable_shared_from_this<Application> {
 public:
  explicit Application(ApplicationConfig config);

  Status Configure(std::shared_ptr<storage::JsonModel> config) override;
  Result<std::shared_ptr<manifest::Manifest>> GetManifest() override;
  Status Uninstall() override;
  Status Reset() override;
  Status Authorize(const auth::OAuth2TokenResponse& tokens) override;
  Status Logout() override;
  Status Initialize() override;
  // Always succeeds: the outcome is in the authentication and connection
  // states.
  Status Check() override;

 private:
  // A check that may outlive the request that started it.
  struct CheckRun {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  // Check, waiting at most the manifest time-out; on time-out the
  // connection counts as down while the check goes on by itself. A check
  // still running from an earlier call is waited for instead of starting a
  // second one, so a hanging cloud never piles up threads.
  void CheckWithTimeout();
  void SetNotConfigured();

  ApplicationConfig c_;
  std::mutex check_mu_;
  std::shared_ptr<CheckRun> check_run_;
};

std::shared_ptr<Application> NewApplication(ApplicationConfig config);

// Joins a base address and a path with exactly one "/" between them.
std::string JoinURL(std::string_view base, std::string_view path);

}  // namespace kelvo::internal::app
