#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "discovery/discovery.h"
#include "internal/config/config.h"
#include "root/root.h"
#include "router/router.h"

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

// Fills the root application's builder from the loaded configuration.
Result<std::shared_ptr<root::App>> Build(std::shared_ptr<internal::config::Service> config);

// The whole start: configuration, logging, the root application built and
// run until a signal or a factory reset stops it. Returns the process's exit
// code; set-up failures end the process with a fatal log entry.
int Execute();

}  // namespace kelvo::cmd
