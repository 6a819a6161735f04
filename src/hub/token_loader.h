#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bus/transport.h"
#include "common/duration.h"
#include "common/error.h"

namespace kelvo::hub {

// Settings of the hub token loader. NewTokenLoader fills the empty ones with
// the defaults given beside each member.
struct TokenLoaderConfig {
  // The requesting app's resource name: the request's "src" and the
  // resource of the reply topic.
  std::string resource_name;
  // The hub's local broker; default HubBrokerUri() (KELVO_HUB_BROKER_URI,
  // else "tcp://localhost:1883").
  std::string broker_address;
  std::string username;
  std::string password;
  // Followed by "_hub_token_loader" it is the MQTT client identifier;
  // default the resource name.
  std::string client_id;
  // Requests made before giving up; default 7.
  int attempts = 0;
  // Pause after a request that got no answer; default 30 s.
  Duration pause = Duration::zero();
  // How long one request waits for its answer; default 5 s.
  Duration reply_timeout = Duration::zero();
  // Timing of the loader's own transport. The defaults are those of the
  // service's main transport.
  bus::TransportSettings transport;
};

// Obtains the hub token from the hub's cloud-bridge service ("skyrelay") over
// a short-lived MQTT connection of its own, apart from the service's main
// transport.
class TokenLoader {
 public:
  explicit TokenLoader(TokenLoaderConfig config);

  // Connects, asks for the token until an answer comes or the attempts are
  // used up, and disconnects again whatever the outcome. Blocks the caller
  // for the whole exchange, pauses included. Errors:
  //   token loader: failed to start MQTT: <transport error>
  //   token loader: failed to retrieve hub token: <last request error>
  //   token loader: wrong message type receiced, expected <want>, got <type>
  //   token loader: wrong message format: <value error>
  Result<std::string> Load() const;

  // The settings with the defaults filled in.
  const TokenLoaderConfig& Config() const { return config_; }
  // The MQTT client identifier of the loader's connection.
  std::string MqttClientId() const;

 private:
  TokenLoaderConfig config_;
};

// A loader from `config`, its empty settings filled with the defaults.
std::unique_ptr<TokenLoader> NewTokenLoader(TokenLoaderConfig config);

// The hub token for the app `resource_name`, asked for on the hub's broker
// (HubBrokerUri()) with the default settings.
Result<std::string> LoadToken(std::string_view resource_name);

}  // namespace kelvo::hub
