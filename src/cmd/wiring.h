#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.h"
#include "bus/transport.h"
#include "common/error.h"
#include "discovery/discovery.h"
#include "hub/info.h"
#include "internal/app/application.h"
#include "internal/config/config.h"
#include "internal/myuplink/client.h"
#include "lifecycle/lifecycle.h"
#include "manifest/manifest.h"
#include "root/root.h"
#include "router/router.h"
#include "task/task.h"

// How the program puts its parts together.
namespace kelvo::cmd {

inline constexpr std::string_view kResourceName = "kelvo";
inline constexpr std::string_view kResourceAddress = "1";
inline constexpr std::string_view kServiceName = "kelvo";

// The service's discovery description.
discovery::Resource DiscoveryResource();

// The adapter's and the devices' subscription topics, in order.
std::vector<std::string> Subscriptions();

// The log-level and setting routes over the configuration service.
std::vector<router::Routing> SettingRoutes(std::shared_ptr<internal::config::Service> config);

// The shared components, each made once.
struct Components {
  std::shared_ptr<internal::config::Service> config;
  std::shared_ptr<bus::MqttTransport> transport;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::shared_ptr<router::MessageHandlerLocker> locker;
  std::shared_ptr<manifest::Loader> manifest_loader;
  hub::Info info;
  std::string partner_url;
  std::shared_ptr<internal::myuplink::Client> client;
  std::shared_ptr<adapter::Adapter> adapter;
  std::shared_ptr<internal::app::Application> application;
};

// Makes the components in their order of first use: hub info, hub token,
// partner proxy and myUplink client, thing factory, adapter state and
// adapter, application. A failure ends the process with a fatal entry.
Components MakeComponents(std::shared_ptr<internal::config::Service> config,
                          std::shared_ptr<bus::MqttTransport> transport,
                          std::shared_ptr<lifecycle::Lifecycle> lifecycle);

// Every route in order: settings, app, adapter, boilers.
std::vector<router::Routing> Routes(const Components& components);
// Every task in order: app, adapter, boiler reports (while connected).
task::Tasks Tasks(const Components& components);

// Fills the root application's builder from the loaded configuration.
Result<std::shared_ptr<root::App>> Build(std::shared_ptr<internal::config::Service> config);

// The whole start: configuration, logging, the root application built and
// run until a signal or a factory reset stops it. Returns the process's exit
// code; set-up failures end the process with a fatal log entry.
int Execute();

}  // namespace kelvo::cmd
