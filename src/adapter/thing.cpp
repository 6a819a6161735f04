/*
 * Implements a thing as a set of services with a connector, a stored state and an inclusion
 * report, and publishes its three kinds of report. NewThing builds a ThingImpl, whose constructor
 * completes the inclusion report from the services. Each send method collects its data, serialises
 * it to JSON, wraps it with ReportMessage and hands it to the publisher. Inclusion reports are
 * held back by a checksum kept in the thing state and connectivity reports by the reporting cache;
 * both are updated only after a successful publish. Ping reports have no such filter.
 */
#include "adapter/thing.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "bus/message.h"

namespace kelvo::adapter {
namespace {

constexpr char kInclusionReportType[] = "evt.thing.inclusion_report";
// Also the key under which the reporting cache tracks connectivity reports, so the check and the
// update must both use it.
constexpr char kNodeReportType[] = "evt.network.node_report";
constexpr char kPingReportType[] = "evt.ping.report";

// Empty input skips the loop and gives 0. An input of 2.5 GiB is fed as pieces of 1 GiB, 1 GiB and
// 0.5 GiB, each call continuing from the previous CRC, so the result equals that of a single pass.
uint32_t Crc32(const std::string& bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt; feed large inputs in pieces.
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, data, n);
    data += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

// A report message: the report type, "serv" left for the publisher, the
// record as an object value.
bus::VexaMessage ReportMessage(const char* type, std::string json) {
  return bus::NewObjectMessage(type, "", bus::RawJson{std::move(json)});
}

class ThingImpl : public Thing {
 public:
  ThingImpl(std::shared_ptr<Publisher> publisher, std::shared_ptr<ThingState> state,
            ThingSetup setup, std::vector<std::shared_ptr<Service>> services)
      : publisher_(std::move(publisher)),
        state_(std::move(state)),
        connector_(std::move(setup.connector)),
        clock_(setup.clock ? std::move(setup.clock) : DefaultClock()),
        strategy_(setup.connectivity_reporting_strategy.value_or(
            cache::ReportAtLeastEvery(kDefaultConnectivityReportPeriod))),
        report_(setup.inclusion_report ? std::move(setup.inclusion_report)
                                       : std::make_shared<records::ThingInclusionReport>()),
        cache_(cache::NewReportingCache(clock_)) {
    // Starts an empty list in the caller's own record, dropping whatever services it held before.
    report_->services.emplace();
    for (auto& service : services) {
      if (!service) continue;
      // The description and the topic are read before the service is moved away below.
      report_->services->push_back(service->Description());
      const std::string topic = service->Topic();
      // A later service with the same topic takes over the earlier one's place. Topics A, B, A
      // leave two services, the third one given and then B, while the report lists all three
      // descriptions.
      auto same = std::find_if(services_.begin(), services_.end(),
                               [&topic](const auto& s) { return s->Topic() == topic; });
      if (same != services_.end()) {
        *same = std::move(service);
      } else {
        services_.push_back(std::move(service));
      }
    }
  }

  std::string Address() const override { return report_->address; }

  void Connect() override {
    // The cast gives null both for a missing connector and for one that cannot be controlled, and
    // then nothing happens.
    if (auto controllable = std::dynamic_pointer_cast<ControllableConnector>(connector_)) {
      controllable->Connect(*this);
    }
  }

  void Disconnect() override {
    if (auto controllable = std::dynamic_pointer_cast<ControllableConnector>(connector_)) {
      controllable->Disconnect(*this);
    }
  }

  records::ConnectivityReport ConnectivityReport() override {
    records::ConnectivityReport out;
    out.address = report_->address;
    out.hash = report_->product_hash;
    out.alias = report_->alias;
    out.power_source = report_->power_source;
    out.wakeup_interval = report_->wake_up_interval;
    out.comm_technology = report_->comm_technology;
    // Builds on the connector's answer, or on default details without a connector. The checks
    // below then fill only what is still empty, so values the connector did set are kept.
    if (connector_) out.details = connector_->Connectivity();
    if (out.details.connection_quality.empty()) {
      out.details.connection_quality = records::kConnectionQualityUndefined;
    }
    if (out.details.connection_type.empty()) {
      out.details.connection_type = records::kConnectionTypeUnknown;
    }
    if (!out.details.operationability) out.details.operationability.emplace();
    return out;
  }

  std::shared_ptr<const records::ThingInclusionReport> InclusionReport() const override {
    // Hands out the thing's own record, not a copy.
    return report_;
  }

  Result<bool> SendInclusionReport(bool force) override {
    Result<std::string> bytes = report_->SerializeToJson();
    if (!bytes) return Fail("thing: failed to marshal inclusion report", bytes.error());
    // Taken over the exact bytes to be sent, and before they are moved into the message.
    const uint32_t checksum = Crc32(*bytes);
    if (!force && checksum == state_->GetInclusionChecksum()) return false;
    // Publishing comes before storing the checksum. If the publish fails, the old checksum stays
    // and the next unforced call tries again; in the other order a lost report would count as
    // sent. An error from storing is returned although the report has gone out.
    if (Status st = publisher_->PublishAdapterMessage(
            ReportMessage(kInclusionReportType, std::move(*bytes)));
        !st) {
      return Fail("thing: failed to send inclusion report", st.error());
    }
    if (Status st = state_->SetInclusionChecksum(checksum); !st) {
      return Fail("thing: failed to set inclusion checksum", st.error());
    }
    return true;
  }

  Result<bool> SendConnectivityReport(bool force) override {
    records::ConnectivityReport report = ConnectivityReport();
    // False means that no report was due, not that sending failed. The report is built first, and
    // the connector asked, because the cache needs it for its decision.
    if (!force && !cache_->ReportRequired(strategy_, kNodeReportType, "", report)) return false;
    Result<std::string> bytes = report.SerializeToJson();
    Status st = bytes ? publisher_->PublishThingMessage(
                            *this, ReportMessage(kNodeReportType, std::move(*bytes)))
                      : Status(Fail(bytes.error()));
    if (!st) return Fail("thing: failed to send node report", st.error());
    // A forced report is noted too, and a failed one is not, since the error return above comes
    // first. The report is moved here because this is its last use.
    cache_->Reported(kNodeReportType, "", std::move(report));
    return true;
  }

  Status SendPingReport() override {
    const Clock::MonoTime start = clock_->Now();
    records::PingDetails details;
    if (connector_) details = connector_->Ping();
    // Covers just the connector's Ping, not serialising or publishing. The cast drops fractions,
    // so 1999 microseconds count as 1 ms.
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start);
    records::PingReport report{report_->address, delay.count(), std::move(details)};
    Result<std::string> bytes = report.SerializeToJson();
    Status st = bytes ? publisher_->PublishThingMessage(
                            *this, ReportMessage(kPingReportType, std::move(*bytes)))
                      : Status(Fail(bytes.error()));
    if (!st) return Fail("thing: failed to send ping report", st.error());
    return Ok();
  }

  // Matches by suffix, so a topic may carry any prefix before the service's own, such as
  // "x/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:3" for "/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:3".
  // The first match in the stored order wins.
  std::shared_ptr<Service> ServiceByTopic(std::string_view topic) const override {
    for (const auto& service : services_) {
      const std::string own = service->Topic();
      // An empty topic would match every topic.
      if (!own.empty() && topic.ends_with(own)) return service;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<Service>> Services(std::string_view name) const override {
    // An empty name asks for all services; an unknown one gives an empty list.
    if (name.empty()) return services_;
    std::vector<std::shared_ptr<Service>> out;
    for (const auto& service : services_) {
      if (service->Name() == name) out.push_back(service);
    }
    return out;
  }

 private:
  const std::shared_ptr<Publisher> publisher_;
  const std::shared_ptr<ThingState> state_;
  const std::shared_ptr<Connector> connector_;
  // Must stay above cache_, which is built from it, as members are initialised in this order.
  const std::shared_ptr<Clock> clock_;
  const cache::ReportingStrategy strategy_;
  const std::shared_ptr<records::ThingInclusionReport> report_;
  const std::unique_ptr<cache::ReportingCache> cache_;
  // In the given order, one per topic.
  std::vector<std::shared_ptr<Service>> services_;
};

}  // namespace

std::shared_ptr<Thing> NewThing(std::shared_ptr<Publisher> publisher,
                                std::shared_ptr<ThingState> state, ThingSetup setup,
                                std::vector<std::shared_ptr<Service>> services) {
  return std::make_shared<ThingImpl>(std::move(publisher), std::move(state), std::move(setup),
                                     std::move(services));
}

}  // namespace kelvo::adapter
