/*
 * Asks the cloud-bridge service for the hub token by request and reply over MQTT. The constructor
 * fills in empty settings; Load() then opens a connection, subscribes to a reply topic built from
 * the resource name and repeats one request until an answer comes or the attempts run out. The
 * answer's type and value are checked before its string is returned.
 */
#include "hub/token_loader.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "bus/message.h"
#include "bus/sync_client.h"
#include "common/log.h"
#include "hub/endpoints.h"

namespace kelvo::hub {
namespace {

constexpr int kDefaultAttempts = 7;
constexpr Duration kDefaultPause = std::chrono::seconds(30);
constexpr Duration kDefaultReplyTimeout = std::chrono::seconds(5);

constexpr std::string_view kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
constexpr std::string_view kRequestType = "cmd.skyrelay.get_auth_token";
constexpr std::string_view kRequestService = "skyrelay";
constexpr std::string_view kReplyType = "evt.skyrelay.auth_token_report";

void SetDefaults(TokenLoaderConfig& c) {
  if (c.broker_address.empty()) c.broker_address = HubBrokerUri();
  if (c.client_id.empty()) c.client_id = c.resource_name;
  // Zero and negative numbers count as unset, so attempts is at least 1 afterwards and the request
  // loop in Load() runs at least once.
  if (c.attempts <= 0) c.attempts = kDefaultAttempts;
  if (c.pause <= Duration::zero()) c.pause = kDefaultPause;
  if (c.reply_timeout <= Duration::zero()) c.reply_timeout = kDefaultReplyTimeout;
}

}  // namespace

TokenLoader::TokenLoader(TokenLoaderConfig config) : config_(std::move(config)) {
  SetDefaults(config_);
}

std::string TokenLoader::MqttClientId() const { return config_.client_id + "_hub_token_loader"; }

Result<std::string> TokenLoader::Load() const {
  auto transport = bus::NewMqttTransport(config_.broker_address, MqttClientId(), config_.username,
                                         config_.password, /*clean_session=*/true, /*sub_qos=*/1,
                                         /*pub_qos=*/1, config_.transport);
  std::shared_ptr<bus::SyncClient> client;
  // Runs on every way out: first the request client, then the connection.
  struct Closer {
    // Held by reference because the client is still null when the guard is made; a copy would miss
    // the one assigned later.
    std::shared_ptr<bus::MqttTransport>& transport;
    std::shared_ptr<bus::SyncClient>& client;
    ~Closer() {
      if (client) client->Stop();
      (void)transport->Stop();
    }
  } closer{transport, client};

  if (auto started = transport->Start(); !started) {
    return Fail("token loader: failed to start MQTT", started.error());
  }
  transport->SetDefaultSource(config_.resource_name);

  const std::string reply_topic =
      fmt::format("pt:j1/mt:rsp/rt:app/rn:{}/ad:1", config_.resource_name);
  client = bus::NewSyncClient(transport);
  // Added before the first request, since the answer arrives on this topic.
  client->AddSubscription(reply_topic);

  bus::VexaMessage request =
      bus::NewStringMessage(std::string(kRequestType), std::string(kRequestService), "");
  // The request is built once, so all attempts carry the same uid.
  request.response_to_topic = reply_topic;

  // A placeholder that the first pass of the loop replaces.
  Result<bus::VexaMessage> reply = Fail("no request made");
  for (int attempt = 1; attempt <= config_.attempts; ++attempt) {
    reply = client->SendVexa(kRequestTopic, request, config_.reply_timeout);
    if (reply) break;
    // The last failure returns without a pause. With the defaults, 7 timeouts of 5 s and 6 pauses
    // of 30 s add up to 215 s.
    if (attempt == config_.attempts) {
      return Fail("token loader: failed to retrieve hub token", reply.error());
    }
    log::Error(fmt::format("token loader: SkyRelay is not responding, retrying in {}...",
                           FormatDuration(config_.pause)),
               {{"error", reply.error()}});
    std::this_thread::sleep_for(config_.pause);
  }

  // An answer of another type ends the load at once; retries are for requests that failed.
  if (reply->type != kReplyType) {
    return Fail(fmt::format("token loader: wrong message type receiced, expected {}, got {}",
                            kReplyType, reply->type));
  }
  auto token = reply->GetStringValue();
  if (!token) return Fail("token loader: wrong message format", token.error());
  return *token;
}

std::unique_ptr<TokenLoader> NewTokenLoader(TokenLoaderConfig config) {
  return std::make_unique<TokenLoader>(std::move(config));
}

Result<std::string> LoadToken(std::string_view resource_name) {
  TokenLoaderConfig config;
  config.resource_name = std::string(resource_name);
  config.broker_address = HubBrokerUri();
  config.transport.ca_file = ExtraCaFile();
  return NewTokenLoader(std::move(config))->Load();
}

}  // namespace kelvo::hub
