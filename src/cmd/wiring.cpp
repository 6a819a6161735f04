#include "cmd/wiring.h"

#include "bootstrap/default.h"
#include "bootstrap/logger.h"
#include "bus/transport.h"
#include "common/log.h"
#include "config/config.h"
#include "lifecycle/lifecycle.h"
#include "router/topic_pattern.h"

namespace kelvo::cmd {
namespace {

using internal::config::Service;

// Until the application object takes part in resets, a factory reset
// restores the configuration: its data files go and the defaults come back.
class ConfigResetter : public root::Resetter {
 public:
  explicit ConfigResetter(std::shared_ptr<Service> config) : config_(std::move(config)) {}
  Status Reset() override { return config_->Reset(); }

 private:
  std::shared_ptr<Service> config_;
};

}  // namespace

discovery::Resource DiscoveryResource() {
  discovery::Resource r;
  r.resource_name = std::string(kResourceName);
  r.resource_type = std::string(discovery::kResourceTypeAdapter);
  r.author = "support@olvaro.com";
  r.version = "1";
  r.is_instance_configurable = false;
  r.instance_id = "1";
  r.adapter_info.technology = "kelvo";
  r.adapter_info.fw_version = "all";
  r.adapter_info.network_management_type = "inclusion_exclusion";
  return r;
}

std::vector<std::string> Subscriptions() {
  std::string name(kResourceName), address(kResourceAddress);
  return {router::TopicPatternAdapter(name, address).String(),
          router::TopicPatternDevices(name, address).String()};
}

std::vector<router::Routing> SettingRoutes(std::shared_ptr<Service> c) {
  const std::string s(kServiceName);
  using config::RouteCmdConfigGetDuration;
  using config::RouteCmdConfigGetString;
  using config::RouteCmdConfigSetDuration;
  using config::RouteCmdConfigSetString;
  return {
      config::RouteCmdLogGetLevel(s, [c] { return c->GetLogLevel(); }),
      config::RouteCmdLogSetLevel(s, [c](const std::string& v) { return c->SetLogLevel(v); }),
      RouteCmdConfigGetDuration(s, "manifest_timeout", [c] { return c->GetManifestTimeout(); }),
      RouteCmdConfigSetDuration(s, "manifest_timeout",
                                [c](Duration d) { return c->SetManifestTimeout(d); }),
      RouteCmdConfigGetDuration(s, "polling_interval", [c] { return c->GetPollingInterval(); }),
      RouteCmdConfigSetDuration(s, "polling_interval",
                                [c](Duration d) { return c->SetPollingInterval(d); }),
      RouteCmdConfigGetDuration(s, "ping_interval", [c] { return c->GetPingInterval(); }),
      RouteCmdConfigSetDuration(s, "ping_interval",
                                [c](Duration d) { return c->SetPingInterval(d); }),
      RouteCmdConfigGetDuration(s, "my_uplink_backoff", [c] { return c->GetMyUplinkBackoff(); }),
      RouteCmdConfigSetDuration(s, "my_uplink_backoff",
                                [c](Duration d) { return c->SetMyUplinkBackoff(d); }),
      RouteCmdConfigGetString(s, "my_uplink_url", [c] { return c->GetMyUplinkURL(); }),
      RouteCmdConfigSetString(s, "my_uplink_url",
                              [c](const std::string& v) { return c->SetMyUplinkURL(v); }),
      RouteCmdConfigGetString(s, "my_uplink_client_id", [c] { return c->GetMyUplinkClientID(); }),
      RouteCmdConfigSetString(s, "my_uplink_client_id",
                              [c](const std::string& v) { return c->SetMyUplinkClientID(v); }),
  };
}

Result<std::shared_ptr<root::App>> Build(std::shared_ptr<Service> config) {
  const auto record = config->Snapshot();
  auto transport = bus::NewMqttTransport(record.mqtt_server_uri, record.mqtt_client_id_prefix,
                                         record.mqtt_username, record.mqtt_password,
                                         /*clean_session=*/true, /*sub_qos=*/1, /*pub_qos=*/1);
  transport->SetDefaultSource(std::string(kResourceName));

  auto lifecycle = lifecycle::New();
  lifecycle->SetAppState(lifecycle::kAppStateStarting);
  lifecycle->SetAuthState(lifecycle::kAuthStateNA);
  lifecycle->SetConfigState(lifecycle::kConfigStateNotConfigured);
  lifecycle->SetConnectionState(lifecycle::kConnectionStateNA);

  auto builder = root::NewEdgeAppBuilder();
  builder.WithMQTT(transport)
      .WithServiceDiscovery(discovery::NewSharedResource(DiscoveryResource()))
      .WithLifecycle(lifecycle)
      .WithTopicSubscription(Subscriptions())
      .WithRouting(SettingRoutes(config))
      .WithResetter(
          std::vector<std::shared_ptr<root::Resetter>>{std::make_shared<ConfigResetter>(config)});
  return builder.Build();
}

int Execute() {
  auto config = internal::config::NewConfigService(bootstrap::GetWorkingDirectory());
  if (auto loaded = config->Load(); !loaded) {
    log::Fatal("failed to load configuration", {{"error", loaded.error()}});
  }
  // Set-up is single-threaded: the record can be touched directly here.
  if (!config->Record()->selected_devices) config->Record()->selected_devices.emplace();
  const auto record = config->Snapshot();
  bootstrap::InitializeLogger(record.log_file, record.log_level, record.log_format);

  auto app = Build(config);
  if (!app) log::Fatal("failed to build the root application", {{"error", app.error()}});
  if (auto run = (*app)->Run(); !run) {
    log::Fatal("failed to start the root application", {{"error", run.error()}});
  }
  return 0;
}

}  // namespace kelvo::cmd
