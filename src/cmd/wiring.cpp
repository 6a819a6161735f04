/*
 * Assembles the service from its parts and runs it. Execute loads the configuration, sets up
 * logging and calls Build, which creates the MQTT transport and the lifecycle and passes both to
 * MakeComponents. The resulting Components feed Routes, for incoming commands, and Tasks, for
 * periodic work, and the builder joins these into the root application. The parts share one
 * configuration service, one lifecycle and one adapter through shared pointers, so a setting
 * changed by a command is seen by whichever part reads the configuration afterwards.
 */
#include "cmd/wiring.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "adapter/routes.h"
#include "adapter/state.h"
#include "adapter/thing/boiler.h"
#include "app/app.h"
#include "auth/proxy_client.h"
#include "bootstrap/default.h"
#include "bootstrap/logger.h"
#include "bus/transport.h"
#include "common/duration.h"
#include "common/log.h"
#include "common/memory.h"
#include "config/config.h"
#include "hub/endpoints.h"
#include "hub/token_loader.h"
#include "internal/kelvo/controller.h"
#include "internal/kelvo/factory.h"
#include "lifecycle/lifecycle.h"
#include "router/topic_pattern.h"

namespace kelvo::cmd {

using internal::config::Service;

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

// The patterns are built from the same name and address that MakeComponents gives the adapter.
// They have to agree, or commands for the adapter and its devices would not reach this process.
std::vector<std::string> Subscriptions() {
  std::string name(kResourceName), address(kResourceAddress);
  return {router::TopicPatternAdapter(name, address).String(),
          router::TopicPatternDevices(name, address).String()};
}

// Builds the get and set commands for the log level and the single settings. Each handler holds
// its own copy of the shared pointer, which keeps the configuration alive as long as the route,
// and calls the configuration when a command arrives, so a get returns the current value and not
// the one from start-up. The text in each entry is the setting's name in the command, so the get
// and set of one setting must use the same text.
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

namespace {

// The heaters of the account as the application offers and stores them.
Result<std::vector<internal::app::AvailableDevice>> AvailableDevices(
    internal::myuplink::Client& client) {
  // The list is all or nothing: if the query fails, or a single heater cannot be written as JSON,
  // the caller gets the error and no partial list.
  auto devices = internal::kelvo::ExtractAvailableDevices(client);
  if (!devices) return Fail(devices.error());
  std::vector<internal::app::AvailableDevice> out;
  out.reserve(devices->size());
  for (const auto& info : *devices) {
    JsonWriter w;
    info.WriteJson(w);
    auto json = w.Finish();
    if (!json) return Fail(json.error());
    // The text is parsed back into an ordered object, which keeps the fields in the order
    // WriteJson wrote them; a plain nlohmann::json would sort them by key.
    out.push_back({info.device_id, nlohmann::ordered_json::parse(*json)});
  }
  return out;
}

}  // namespace

// The order of the steps follows the dependencies: the hub info gives the proxy address, the proxy
// needs the token, the cloud client needs the proxy, the factory needs the client, the adapter
// needs the factory, and the application needs nearly all of them. A failure to load the info, the
// token or the state is fatal, since nothing after it could be built.
Components MakeComponents(std::shared_ptr<Service> config,
                          std::shared_ptr<bus::MqttTransport> transport,
                          std::shared_ptr<lifecycle::Lifecycle> lifecycle) {
  Components c;
  c.config = config;
  c.transport = std::move(transport);
  c.lifecycle = std::move(lifecycle);
  c.locker = router::NewMessageHandlerLocker();
  const std::string work_dir = bootstrap::GetWorkingDirectory();
  c.manifest_loader = manifest::NewLoader(work_dir);
  // A copy serves for the one value needed during set-up, the info file's path. The parts below
  // receive the configuration service itself, so that they can read later changes.
  const auto record = config->Snapshot();

  auto info = hub::LoadInfo(record.info_file);
  // Fatal must not return: the value is dereferenced on the next line, and the token and the state
  // below rely on the same rule.
  if (!info) log::Fatal("failed to load hub info", {{"error", info.error()}});
  c.info = *info;

  auto token = hub::LoadToken(kResourceName);
  if (!token) log::Fatal("failed to load hub token", {{"error", token.error()}});
  // Both HTTP clients get this same CA file, and Build gives it to the MQTT transport as well. The
  // end-to-end tests depend on that, as their simulator serves HTTPS with a CA it made itself.
  const std::string ca_file = hub::ExtraCaFile();
  c.partner_url = hub::ProxyURL(c.info.environment);
  auto proxy = auth::NewProxyClient({.partner_code = std::string(kResourceName),
                                     .token = *token,
                                     .url = c.partner_url,
                                     .retry = 0,
                                     .retry_delay = Duration::zero(),
                                     .timeout = std::chrono::seconds(60),
                                     .ca_file = ca_file});
  c.client = internal::myuplink::NewClient(
      proxy, config, {.timeout = std::chrono::seconds(30), .ca_file = ca_file});

  auto factory = internal::kelvo::NewFactory(config, c.client);
  // Kept in the same working directory that the manifest loader reads from.
  auto state = adapter::NewState(work_dir);
  if (!state) log::Fatal("failed to set adapter state", {{"error", state.error()}});
  c.adapter = adapter::NewAdapter(c.transport, factory, *state, std::string(kResourceName),
                                  std::string(kResourceAddress));

  // A local copy for the lambda below to capture. Capturing c by reference would leave the lambda
  // with a dangling reference once this function has returned, whereas the copied pointer keeps
  // the client alive. The heaters are queried each time the application calls the function, not
  // during set-up.
  auto client = c.client;
  c.application = internal::app::NewApplication(
      {.config = config,
       .info = c.info,
       .lifecycle = c.lifecycle,
       .manifest_loader = c.manifest_loader,
       .adapter = c.adapter,
       .client = c.client,
       .available_devices = [client] { return AvailableDevices(*client); },
       .partner_url = c.partner_url});
  return c;
}

// Joins the four groups of command handlers: settings, application, adapter and boiler. The
// adapter and boiler routes act on the same adapter object that the tasks poll, so commands and
// polling work on the same things.
std::vector<router::Routing> Routes(const Components& c) {
  auto app_routes =
      app::RouteApp({.service_name = std::string(kServiceName),
                     .lifecycle = c.lifecycle,
                     .config_store = c.config,
                     .config_factory = [config = c.config] { return config->Factory(); },
                     .locker = c.locker,
                     .app = c.application});
  return router::Combine(SettingRoutes(c.config), app_routes, adapter::RouteAdapter(c.adapter),
                         adapter::thing::RouteBoiler(c.adapter));
}

task::Tasks Tasks(const Components& c) {
  // Read once, while the tasks are being built, so the adapter task and the boiler task are given
  // the same interval.
  const Duration polling = c.config->GetPollingInterval();
  // Last, the process's own upkeep: freed memory goes back to the system,
  // so that a burst of commands does not leave its high-water mark resident.
  task::Tasks upkeep = {task::New([] { (void)ReleaseFreedMemory(); }, kReleaseFreedMemoryInterval)};
  // The boiler task is given the condition that the application is connected; the adapter task is
  // passed no such condition here.
  return task::Combine(
      {app::TaskApp(c.application, c.lifecycle), adapter::TaskAdapter(c.adapter, polling),
       adapter::thing::TaskBoiler(c.adapter, polling, {task::WhenAppIsConnected(c.lifecycle)}),
       upkeep});
}

// Takes a configuration that is already loaded, because the broker's address and credentials are
// copied from it at the start. The returned application is complete but not yet running; Execute
// starts it.
Result<std::shared_ptr<root::App>> Build(std::shared_ptr<Service> config) {
  const auto record = config->Snapshot();
  bus::TransportSettings settings;
  settings.ca_file = hub::ExtraCaFile();
  // KELVO_MQTT_KEEP_ALIVE (a duration text such as "5s") shortens the main
  // connection's keep-alive, so that a test can show in seconds that the
  // connection outlives a stall of its consumers.
  if (const char* text = std::getenv("KELVO_MQTT_KEEP_ALIVE"); text != nullptr && *text != '\0') {
    // A text that does not parse, or a zero or negative duration, is ignored and the transport's
    // default stays: "5s" sets five seconds, "0s" changes nothing.
    if (auto keep_alive = ParseDuration(text); keep_alive && *keep_alive > Duration::zero()) {
      settings.keep_alive = *keep_alive;
    }
  }
  // QoS 1 means delivery at least once, so the same command can arrive twice. With a clean session
  // the broker forgets the subscriptions when the connection ends, so they have to be made again
  // on each new connection.
  auto transport =
      bus::NewMqttTransport(record.mqtt_server_uri, record.mqtt_client_id_prefix,
                            record.mqtt_username, record.mqtt_password,
                            /*clean_session=*/true, /*sub_qos=*/1, /*pub_qos=*/1, settings);
  transport->SetDefaultSource(std::string(kResourceName));

  auto lifecycle = lifecycle::New();
  // All four states are set before the lifecycle is handed to any component, so that none of them
  // sees a state that has not been set.
  lifecycle->SetAppState(lifecycle::kAppStateStarting);
  lifecycle->SetAuthState(lifecycle::kAuthStateNA);
  lifecycle->SetConfigState(lifecycle::kConfigStateNotConfigured);
  lifecycle->SetConnectionState(lifecycle::kConnectionStateNA);

  // This struct is local and ends with the function. What the application needs later has to be
  // held by the routes, the tasks and the pointers given to the builder.
  auto components = MakeComponents(config, transport, lifecycle);
  auto builder = root::NewEdgeAppBuilder();
  builder.WithMQTT(transport)
      .WithServiceDiscovery(discovery::NewSharedResource(DiscoveryResource()))
      .WithLifecycle(lifecycle)
      .WithTopicSubscription(Subscriptions())
      .WithRouting(Routes(components))
      .WithTask(Tasks(components))
      .WithResetter(std::vector<std::shared_ptr<root::Resetter>>{components.application});
  return builder.Build();
}

int Execute() {
  // The configuration comes before the logger because the log file, level and format are part of
  // it. A failure to load is therefore reported before InitializeLogger has run.
  auto config = internal::config::NewConfigService(bootstrap::GetWorkingDirectory());
  if (auto loaded = config->Load(); !loaded) {
    log::Fatal("failed to load configuration", {{"error", loaded.error()}});
  }
  // Set-up is single-threaded: the record can be touched directly here.
  if (!config->Record()->selected_devices) config->Record()->selected_devices.emplace();
  // Taken after the line above, so the copy already holds the empty selection that replaces a
  // missing one.
  const auto record = config->Snapshot();
  bootstrap::InitializeLogger(record.log_file, record.log_level, record.log_format);

  auto app = Build(config);
  if (!app) log::Fatal("failed to build the root application", {{"error", app.error()}});
  // Control stays in Run while the service works. A run that ends without an error, such as after
  // SIGTERM, leads to the 0 returned below, which is the exit status the end-to-end fixtures check
  // for.
  if (auto run = (*app)->Run(); !run) {
    log::Fatal("failed to start the root application", {{"error", run.error()}});
  }
  // Not torn down: the process ends right after this returns, and a stop
  // that the run gave up waiting for after a termination signal may still
  // hold parts of the application (a router worker in a cloud call).
  (void)new std::shared_ptr<root::App>(std::move(*app));
  return 0;
}

}  // namespace kelvo::cmd
