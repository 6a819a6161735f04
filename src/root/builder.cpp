/*
 * Collects the parts of a root application and turns them into an app that is wired but not
 * started. The setters only store what they are given; checking waits until Build, so they can be
 * called in any order. Build validates the builder, filters the services and resetters, creates
 * the app, then creates the router and hands it to the app. It works on copies of the lists and
 * leaves the builder unchanged, though the transport and components themselves are shared with the
 * app.
 */
#include <memory>
#include <string>
#include <utility>

#include "root/app_impl.h"
#include "root/root.h"
#include "router/handler.h"
#include "router/voter.h"

namespace kelvo::root {
namespace {

// Starts the app's factory reset and returns at once, with no reply and no
// error report. The app is held weakly: it owns the router that owns this
// route.
router::Routing FactoryResetRoute(std::weak_ptr<AppImpl> app) {
  auto handle =
      [app = std::move(app)](const bus::Message&) -> Result<std::optional<bus::VexaMessage>> {
    // The lock keeps the app alive for the duration of the call; once the app is gone, the message
    // is ignored.
    if (auto self = app.lock()) self->BeginReset();
    return std::nullopt;
  };
  return router::NewRouting(
      router::NewMessageHandler(std::move(handle), router::WithSilentErrors()),
      router::ForTopic(std::string(kGatewayTopic)),
      router::ForType(std::string(kFactoryResetType)));
}

}  // namespace

Builder NewEdgeAppBuilder() { return Builder(true); }
Builder NewCoreAppBuilder() { return Builder(false); }

// The transport, discovery resource and lifecycle are single values: a second call replaces the
// first, and a null pointer counts as not provided in Check.
Builder& Builder::WithMQTT(std::shared_ptr<bus::MqttTransport> mqtt) {
  mqtt_ = std::move(mqtt);
  return *this;
}

Builder& Builder::WithServiceDiscovery(std::shared_ptr<discovery::SharedResource> resource) {
  discovery_ = std::move(resource);
  return *this;
}

Builder& Builder::WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lifecycle) {
  lifecycle_ = std::move(lifecycle);
  return *this;
}

Builder& Builder::WithTopicSubscription(std::vector<std::string> topics) {
  // Appending keeps earlier calls: "a" and then "b", "c" gives "a", "b", "c". Duplicates are kept
  // here.
  topics_.insert(topics_.end(), std::make_move_iterator(topics.begin()),
                 std::make_move_iterator(topics.end()));
  return *this;
}

Builder& Builder::WithRouting(std::vector<router::Routing> routing) {
  routing_.insert(routing_.end(), std::make_move_iterator(routing.begin()),
                  std::make_move_iterator(routing.end()));
  return *this;
}

Builder& Builder::WithTask(task::Tasks tasks) {
  tasks_.insert(tasks_.end(), std::make_move_iterator(tasks.begin()),
                std::make_move_iterator(tasks.end()));
  return *this;
}

Builder& Builder::WithService(std::vector<std::shared_ptr<Service>> services) {
  services_.insert(services_.end(), std::make_move_iterator(services.begin()),
                   std::make_move_iterator(services.end()));
  return *this;
}

Builder& Builder::WithResetter(std::vector<std::shared_ptr<Resetter>> resetters) {
  resetters_.insert(resetters_.end(), std::make_move_iterator(resetters.begin()),
                    std::make_move_iterator(resetters.end()));
  return *this;
}

Builder& Builder::WithRouterOptions(std::vector<router::Option> options) {
  router_options_.insert(router_options_.end(), std::make_move_iterator(options.begin()),
                         std::make_move_iterator(options.end()));
  return *this;
}

// Returns only the first failure, so the order of the tests decides the message. An empty edge
// builder lacks all three parts but reports just the MQTT broker.
Status Builder::Check() const {
  if (!mqtt_) return Fail("builder: it is required to provide MQTT broker instance");
  if (!discovery_) {
    return Fail("builder: it is required to provide service discovery resource instance");
  }
  if (edge_app_ && !lifecycle_) {
    return Fail("builder: it is required for an edge app to provide a lifecycle service instance");
  }
  if (!edge_app_ && lifecycle_) {
    return Fail(
        "builder: it is not allowed for a core app to provide a lifecycle service instance");
  }
  return Ok();
}

Result<std::shared_ptr<App>> Builder::Build() const {
  if (auto checked = Check(); !checked) return Fail(checked.error());

  // A missing service or resetter would only fail at start or reset.
  std::vector<std::shared_ptr<Service>> services;
  for (const auto& service : services_) {
    if (service) services.push_back(service);
  }
  std::vector<std::shared_ptr<Resetter>> resetters;
  for (const auto& resetter : resetters_) {
    if (resetter) resetters.push_back(resetter);
  }
  // Taken after null entries are dropped and before the list is moved into the app. A builder
  // holding only a null resetter therefore gets neither the gateway topic nor the reset route.
  const bool factory_reset = !resetters.empty();

  std::vector<std::string> topics = topics_;
  topics.emplace_back(discovery::kDiscoveryTopic);
  if (factory_reset) topics.emplace_back(kGatewayTopic);

  // The app has to exist before the router, because the factory reset route needs a pointer to it;
  // SetRouter closes the loop below.
  auto app =
      std::make_shared<AppImpl>(mqtt_, lifecycle_, task::NewManager(tasks_), std::move(topics),
                                std::move(services), std::move(resetters));

  std::vector<router::Routing> routing = routing_;
  routing.push_back(discovery::Route(discovery_));
  if (factory_reset) routing.push_back(FactoryResetRoute(app));
  auto router = router::NewRouter(mqtt_, std::string(kMainRouterId), std::move(routing));
  router->WithOptions(router::WithBuffer(10), router::WithConcurrency(5));
  // Applied second, so that the caller's options come after the defaults above.
  router->WithOptions(router_options_);
  app->SetRouter(std::move(router));
  return app;
}

}  // namespace kelvo::root
