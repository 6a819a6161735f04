#pragma once

#include <string>
#include <string_view>

#include "hub/info.h"

// Deployment settings of the hub's surroundings, read once from the
// environment the first time they are needed:
//   KELVO_PARTNER_URL       base URL of the maker's partner API in production
//                           (default https://partner-api.olvaro.com)
//   KELVO_PARTNER_BETA_URL  base URL of the partner API for beta hubs
//                           (default https://partner-api.beta.olvaro.com)
//   KELVO_HUB_BROKER_URI    the hub's local MQTT broker, where the hub token
//                           is asked for (default tcp://localhost:1883)
//   KELVO_CA_FILE           a PEM file of certificate authorities that the
//                           service trusts besides the system's, for HTTPS and
//                           for a TLS broker (default: none)
// Unset or empty variables give the defaults; trailing slashes of the URLs
// are dropped.
namespace kelvo::hub {

inline constexpr std::string_view kDefaultPartnerUrl = "https://partner-api.olvaro.com";
inline constexpr std::string_view kDefaultPartnerBetaUrl = "https://partner-api.beta.olvaro.com";
inline constexpr std::string_view kDefaultHubBrokerUri = "tcp://localhost:1883";

// The partner API's base URLs, without trailing slashes.
struct PartnerEndpoints {
  std::string production;
  std::string beta;
};

// Reads KELVO_PARTNER_URL and KELVO_PARTNER_BETA_URL now.
PartnerEndpoints ReadPartnerEndpoints();
// The endpoints of this process: ReadPartnerEndpoints() at the first call,
// then the same values for the life of the process.
const PartnerEndpoints& FromEnvironment();

// The partner API's base URL for a hub in `environment`: the beta endpoint
// when it is exactly "beta" (letter case counts), production otherwise.
std::string ProxyURL(std::string_view environment, const PartnerEndpoints& endpoints);
// The same with this process's endpoints (FromEnvironment()).
std::string ProxyURL(std::string_view environment);

// Reads KELVO_HUB_BROKER_URI now.
std::string ReadHubBrokerUri();
// The broker of this process: ReadHubBrokerUri() at the first call, then the
// same value for the life of the process.
const std::string& HubBrokerUri();

// Reads KELVO_CA_FILE now: the path, or empty for none.
std::string ExtraCaFile();

}  // namespace kelvo::hub
