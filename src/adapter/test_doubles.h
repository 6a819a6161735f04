#pragma once

// Test doubles for the adapter's tests: a publisher that records, a
// connector the test steers, and a factory of small things.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/interfaces.h"
#include "adapter/service.h"
#include "adapter/thing.h"
#include "common/clock.h"
#include "testutil/recorder.h"

namespace kelvo::adapter::fakes {

// A connector whose answers the test sets. Ping() advances the fake clock by
// the configured time, as a slow device would take it.
class FakeConnector : public ControllableConnector {
 public:
  explicit FakeConnector(std::shared_ptr<FakeClock> clock = nullptr) : clock_(std::move(clock)) {}

  void SetDetails(records::ConnectivityDetails details) {
    std::lock_guard lock(mu_);
    details_ = std::move(details);
  }
  void SetPingTime(std::chrono::microseconds time) {
    std::lock_guard lock(mu_);
    ping_time_ = time;
  }

  records::ConnectivityDetails Connectivity() override {
    asked.Add(true);
    std::lock_guard lock(mu_);
    return details_;
  }
  records::PingDetails Ping() override {
    std::lock_guard lock(mu_);
    if (clock_) clock_->Advance(ping_time_);
    return records::PingDetails{std::string(records::kPingResultSuccess), {}};
  }
  void Connect(Thing&) override { ++connects; }
  void Disconnect(Thing&) override { ++disconnects; }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  // One entry per Connectivity() call, that is per connectivity report built.
  testutil::Recorder<bool> asked;

 private:
  const std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  records::ConnectivityDetails details_{std::string(records::kConnectionStatusUp), std::nullopt, "",
                                        ""};
  std::chrono::microseconds ping_time_{0};
};

// Records every publication instead of sending it; refuses them all while a
// failure is set.
class RecordingPublisher : public Publisher {
 public:
  struct Published {
    std::string channel;  // "adapter", "thing" or "service"
    std::string subject;  // the thing's address or the service's name
    bus::VexaMessage message;

    std::string Value() const { return std::get<bus::RawJson>(message.value).text; }
  };

  // While set, every publication fails with this text.
  void FailWith(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }

  // What was published since the last call, in order.
  std::vector<Published> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(published_, {});
  }

  Status PublishAdapterMessage(bus::VexaMessage message) override {
    return Record("adapter", "", std::move(message));
  }
  Status PublishServiceMessage(const Service& service, bus::VexaMessage message) override {
    return Record("service", service.Name(), std::move(message));
  }
  Status PublishThingMessage(const Thing& thing, bus::VexaMessage message) override {
    return Record("thing", thing.Address(), std::move(message));
  }

 private:
  Status Record(std::string channel, std::string subject, bus::VexaMessage message) {
    std::lock_guard lock(mu_);
    if (failure_) return Fail(*failure_);
    published_.push_back({std::move(channel), std::move(subject), std::move(message)});
    return Ok();
  }

  std::mutex mu_;
  std::optional<std::string> failure_;
  std::vector<Published> published_;
};

// The topic of a service of a thing on the adapter "kelvo" at "1".
inline std::string ServiceTopic(std::string_view service, std::string_view thing_address) {
  return fmt::format("/rt:dev/rn:kelvo/ad:1/sv:{}/ad:{}", service, thing_address);
}

// Makes things with a "sensor_wattemp" and a "meter_elec" service and a
// FakeConnector each. The stored info's "alias" becomes the thing's alias.
class TestFactory : public ThingFactory {
 public:
  explicit TestFactory(std::shared_ptr<FakeClock> clock = nullptr) : clock_(std::move(clock)) {}

  // Create fails for things at these addresses.
  void FailFor(std::set<std::string> addresses) {
    std::lock_guard lock(mu_);
    failing_ = std::move(addresses);
  }
  // The product name of the inclusion reports of things made from now on.
  void SetProductName(std::string name) {
    std::lock_guard lock(mu_);
    product_name_ = std::move(name);
  }
  // The connector of the last thing made for `address`, or nullptr.
  std::shared_ptr<FakeConnector> Connector(const std::string& address) const {
    std::lock_guard lock(mu_);
    auto it = connectors_.find(address);
    return it == connectors_.end() ? nullptr : it->second;
  }
  // How many things were made, failures not counted.
  int Made() const {
    std::lock_guard lock(mu_);
    return made_;
  }

  Result<std::shared_ptr<Thing>> Create(Adapter& adapter, std::shared_ptr<Publisher> publisher,
                                        std::shared_ptr<ThingState> state) override {
    const std::string address = state->Address();
    std::lock_guard lock(mu_);
    if (failing_.contains(address)) return Fail("factory: cannot make the thing");
    std::string alias;
    Status info = state->Info([&alias](const nlohmann::json& j) -> Status {
      if (j.is_object() && j.contains("alias")) alias = j["alias"].get<std::string>();
      return Ok();
    });
    if (!info) return Fail(info.error());

    auto report = std::make_shared<records::ThingInclusionReport>();
    report->address = address;
    report->product_name = product_name_;
    report->product_hash = "test-hash";
    report->comm_technology = "cloud";
    report->power_source = "ac";
    report->wake_up_interval = "-1";
    report->alias = alias;

    std::vector<std::shared_ptr<Service>> services;
    for (const char* name : {"sensor_wattemp", "meter_elec"}) {
      records::Service described;
      described.name = name;
      described.address = fmt::format("/rt:dev/rn:{}/ad:{}/sv:{}/ad:{}", adapter.Name(),
                                      adapter.Address(), name, address);
      described.enabled = true;
      services.push_back(NewService(publisher, std::move(described)));
    }
    auto connector = std::make_shared<FakeConnector>(clock_);
    connectors_[address] = connector;
    ++made_;
    ThingSetup setup;
    setup.connector = connector;
    setup.inclusion_report = report;
    if (clock_) setup.clock = clock_;
    return NewThing(std::move(publisher), std::move(state), std::move(setup), std::move(services));
  }

 private:
  const std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mu_;
  std::set<std::string> failing_;
  std::string product_name_ = "Heater";
  std::map<std::string, std::shared_ptr<FakeConnector>> connectors_;
  int made_ = 0;
};

}  // namespace kelvo::adapter::fakes
