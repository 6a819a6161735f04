/*
 * Answers token requests that arrive over MQTT, with faults injected on demand. Start connects,
 * subscribes and starts a thread; the transport puts incoming messages into the `requests_`
 * channel, and Serve takes them out one by one and passes them to Handle. Handle filters out what
 * is not a token request, asks the shared Faults whether this one should fail, and sends the reply
 * through the same transport. Stop takes this apart in an order that keeps the transport alive
 * while the thread may still use it.
 */
#include "tools/simulator/cloud_bridge.h"

#include <fmt/format.h>

#include <utility>

#include "bus/message.h"

namespace kelvo::simulator {
namespace {

using namespace std::chrono_literals;

// Both the subscription and the topic check in Handle use this constant, so the two cannot drift
// apart.
constexpr std::string_view kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
// Where an answer goes when the request names no "resp_to".
constexpr std::string_view kEventTopic = "pt:j1/mt:evt/rt:app/rn:skyrelay/ad:1";
constexpr std::string_view kRequestType = "cmd.skyrelay.get_auth_token";
constexpr std::string_view kReplyType = "evt.skyrelay.auth_token_report";
constexpr std::string_view kService = "skyrelay";
// An MQTT broker keeps one connection per client id, so a second simulator on the same broker
// would push the first one off.
constexpr char kClientId[] = "kelvo_simulator_skyrelay";

bus::TransportSettings BridgeTransportSettings() {
  bus::TransportSettings s;
  // Three attempts within about 3 seconds: a missing broker is reported
  // promptly at start rather than after minutes.
  s.start_fail_retry_count = 4;
  s.retry_unit = 250ms;
  s.connect_timeout = 5s;
  s.subscribe_timeout = 5s;
  s.max_reconnect_interval = 10s;
  return s;
}

}  // namespace

CloudBridge::CloudBridge(std::string broker_uri, std::string hub_token,
                         std::shared_ptr<Faults> faults, LineLog log)
    : broker_uri_(std::move(broker_uri)),
      hub_token_(std::move(hub_token)),
      faults_(std::move(faults)),
      log_(std::move(log)) {}

CloudBridge::~CloudBridge() { Stop(); }

Status CloudBridge::Start() {
  // With a clean session the broker keeps no requests for a bridge that is away. QoS 1 means at
  // least once, so a request may arrive twice; each copy is answered and can use up a fault.
  transport_ = bus::NewMqttTransport(broker_uri_, kClientId, "", "", /*clean_session=*/true,
                                     /*sub_qos=*/1, /*pub_qos=*/1, BridgeTransportSettings());
  transport_->SetDefaultSource(std::string(kService));
  // The channel is registered before the transport starts and subscribes, so the first request
  // already has a place to go.
  requests_ = std::make_shared<bus::MessageCh>(64);
  transport_->RegisterChannel("skyrelay", requests_);
  if (auto started = transport_->Start(); !started) {
    return Fail(fmt::format("bus: cannot connect to {}", broker_uri_), started.error());
  }
  if (auto subscribed = transport_->Subscribe(kRequestTopic); !subscribed) {
    (void)transport_->Stop();
    return Fail(fmt::format("bus: cannot subscribe to {}", kRequestTopic), subscribed.error());
  }
  // Started last, so the failure returns above leave no thread to join. It captures `this`, which
  // the destructor respects by calling Stop.
  thread_ = std::thread([this] { Serve(); });
  log_(fmt::format("bus: connected to {} as {}, answering hub token requests on {}", broker_uri_,
                   kClientId, kRequestTopic));
  return Ok();
}

void CloudBridge::Stop() {
  // Null before Start and after a finished Stop, so the destructor can follow an explicit Stop.
  if (!transport_) return;
  transport_->UnregisterChannel("skyrelay");
  // Closing the channel lets Serve leave its loop, which the join waits for. Only then does the
  // transport stop, since Handle may still be sending a reply. Stop must not be called on the
  // serving thread, which would join itself.
  requests_->Close();
  if (thread_.joinable()) thread_.join();
  (void)transport_->Stop();
  transport_.reset();
}

void CloudBridge::Serve() {
  while (std::optional<bus::Message> message = requests_->Pop()) Handle(*message);
}

void CloudBridge::Handle(const bus::Message& message) {
  if (message.topic != kRequestTopic) return;
  if (!message.payload) {
    log_(fmt::format("bus {} <- undecodable payload, ignored", message.topic));
    return;
  }
  const bus::VexaMessage& request = *message.payload;
  std::string head = fmt::format("bus {} from \"{}\"", request.type, request.source);
  if (request.type != kRequestType) {
    log_(head + " -> ignored (not a token request)");
    return;
  }
  bus::VexaMessage reply;
  // Taken only after the checks above, so messages that are not token requests do not use up a
  // fault's count. The bus has no devices, hence the empty name.
  std::optional<FaultMode> fault = faults_->Take(FaultTarget::kBus, "");
  // Only the answer is left out; the thread does not block and goes on to the next request.
  if (fault == FaultMode::kHang) {
    log_(head + " -> no answer [fault hang]");
    return;
  }
  if (fault == FaultMode::kServerError) {
    reply = bus::NewStringMessage("evt.error.report", std::string(kService),
                                  "simulated cloud bridge failure", std::nullopt, std::nullopt,
                                  &request);
  } else {
    reply = bus::NewStringMessage(std::string(kReplyType), std::string(kService), hub_token_,
                                  std::nullopt, std::nullopt, &request);
  }
  // Kept for the log line, because `reply` is moved away below.
  std::string type = reply.type;
  Status sent;
  std::string to;
  if (request.response_to_topic.empty()) {
    to = std::string(kEventTopic);
    sent = transport_->PublishToTopic(kEventTopic, std::move(reply));
  } else {
    to = request.response_to_topic;
    sent = transport_->RespondToRequest(request, std::move(reply));
  }
  // The hub token is the simulator's own fake one, so it is shown.
  std::string outcome = fault
                            ? fmt::format("{} to {} [fault 500]", type, to)
                            : fmt::format("{} to {} (fake hub token \"{}\")", type, to, hub_token_);
  // A failed send is logged and not retried here; the bridge keeps serving.
  if (!sent) outcome += " FAILED: " + sent.error().Text();
  log_(head + " -> " + outcome);
}

}  // namespace kelvo::simulator
