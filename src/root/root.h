#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "discovery/discovery.h"
#include "lifecycle/lifecycle.h"
#include "router/router.h"
#include "task/task.h"

namespace kelvo::bus {
class MqttTransport;
}

namespace kelvo::root {

// The gateway announces a factory reset with this event on this topic.
inline constexpr std::string_view kGatewayTopic = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";
inline constexpr std::string_view kFactoryResetType = "evt.gateway.factory_reset";
// The ID of the message router's queue at the transport.
inline constexpr std::string_view kMainRouterId = "main_router";

// An extra component whose life follows the app's: started after the
// transport, stopped after the message router.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// Deletes or restores the data of one component at a factory reset.
class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual Status Reset() = 0;
};

// The root application: starts, runs and stops the whole service and performs
// the factory reset.
//
// Start order: app state "STARTING", transport, services, message router,
// subscriptions (each topic once), task manager. Stop order: app state
// "TERMINATING", task manager, unsubscriptions, message router, services,
// transport disconnect. A failing step ends the start (the app stays not
// running, parts already started are left running) or the stop (the app
// stays running).
//
// Start, Stop and Reset exclude each other. Every result of Stop and Reset is
// handed to each Wait and Run that is waiting at that moment; a Wait or Run
// that has checked that the app runs never misses a result handed over after
// its check.
class App {
 public:
  virtual ~App() = default;
  // Stops the app (a failure is logged and the reset goes on), calls every
  // resetter in order up to the first failure and hands the result over.
  virtual Status Reset() = 0;
  // Starts the app and waits until it is stopped: by SIGINT or SIGTERM, by
  // any Stop, or by a factory reset. Returns the start's failure, or the
  // result of that stop or reset. SIGINT and SIGTERM are caught from just
  // before the start until Run returns; the previous dispositions are
  // restored then. A signal that comes during the start stops the app once
  // the start has completed.
  virtual Status Run() = 0;
  // Starts the app; does nothing when it runs.
  virtual Status Start() = 0;
  // Stops the app when it runs and hands the result over.
  virtual Status Stop() = 0;
  // Returns success at once when the app does not run; otherwise waits for
  // the next result handed over and returns it.
  virtual Status Wait() = 0;
};

// Collects the parts of the root application. Setters append and return the
// builder so that calls chain.
class Builder {
 public:
  Builder& WithMQTT(std::shared_ptr<bus::MqttTransport> mqtt);
  Builder& WithServiceDiscovery(std::shared_ptr<discovery::SharedResource> resource);
  Builder& WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lifecycle);

  Builder& WithTopicSubscription(std::vector<std::string> topics);
  template <typename... Topics>
  requires(sizeof...(Topics) > 0 && (std::convertible_to<Topics, std::string> &&
                                     ...)) Builder& WithTopicSubscription(Topics&&... topics) {
    return WithTopicSubscription(
        std::vector<std::string>{std::string(std::forward<Topics>(topics))...});
  }

  Builder& WithRouting(std::vector<router::Routing> routing);
  template <typename... Routes>
  requires(sizeof...(Routes) > 0 && (std::convertible_to<Routes, router::Routing> &&
                                     ...)) Builder& WithRouting(Routes&&... routes) {
    return WithRouting(
        std::vector<router::Routing>{router::Routing(std::forward<Routes>(routes))...});
  }

  Builder& WithTask(task::Tasks tasks);
  template <typename... Tasks>
  requires(sizeof...(Tasks) > 0 &&
           (std::convertible_to<Tasks, task::Task> && ...)) Builder& WithTask(Tasks&&... tasks) {
    return WithTask(task::Tasks{task::Task(std::forward<Tasks>(tasks))...});
  }

  Builder& WithService(std::vector<std::shared_ptr<Service>> services);
  template <typename... Services>
  requires(sizeof...(Services) > 0 && (std::convertible_to<Services, std::shared_ptr<Service>> &&
                                       ...)) Builder& WithService(Services&&... services) {
    return WithService(std::vector<std::shared_ptr<Service>>{
        std::shared_ptr<Service>(std::forward<Services>(services))...});
  }

  Builder& WithResetter(std::vector<std::shared_ptr<Resetter>> resetters);
  template <typename... Resetters>
  requires(sizeof...(Resetters) > 0 && (std::convertible_to<Resetters, std::shared_ptr<Resetter>> &&
                                        ...)) Builder& WithResetter(Resetters&&... resetters) {
    return WithResetter(std::vector<std::shared_ptr<Resetter>>{
        std::shared_ptr<Resetter>(std::forward<Resetters>(resetters))...});
  }

  // Applied to the message router after its own settings (a queue of 10
  // messages, 5 handled at a time).
  Builder& WithRouterOptions(std::vector<router::Option> options);
  template <typename... Options>
  requires(sizeof...(Options) > 0 && (std::convertible_to<Options, router::Option> &&
                                      ...)) Builder& WithRouterOptions(Options&&... options) {
    return WithRouterOptions(
        std::vector<router::Option>{router::Option(std::forward<Options>(options))...});
  }

  // Checks the builder and makes the app, not running. Checked in this order:
  // a transport ("builder: it is required to provide MQTT broker instance"),
  // a discovery resource ("builder: it is required to provide service
  // discovery resource instance"), a lifecycle for an edge app ("builder: it
  // is required for an edge app to provide a lifecycle service instance") and
  // none for a core app ("builder: it is not allowed for a core app to
  // provide a lifecycle service instance").
  //
  // The discovery topic and route are appended after the program's; with at
  // least one resetter, so are the gateway's topic and factory-reset route.
  Result<std::shared_ptr<App>> Build() const;

 private:
  friend Builder NewEdgeAppBuilder();
  friend Builder NewCoreAppBuilder();
  explicit Builder(bool edge_app) : edge_app_(edge_app) {}

  Status Check() const;

  bool edge_app_;
  std::shared_ptr<bus::MqttTransport> mqtt_;
  std::shared_ptr<discovery::SharedResource> discovery_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::vector<std::string> topics_;
  std::vector<router::Routing> routing_;
  std::vector<router::Option> router_options_;
  task::Tasks tasks_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Resetter>> resetters_;
};

// An empty builder for an edge app, which must have a lifecycle.
Builder NewEdgeAppBuilder();
// An empty builder for a core app, which must not have one.
Builder NewCoreAppBuilder();

// The topics in the order first seen, each once.
std::vector<std::string> Deduplicate(const std::vector<std::string>& topics);

}  // namespace kelvo::root
