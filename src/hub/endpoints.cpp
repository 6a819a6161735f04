#include "hub/endpoints.h"

#include <cstdlib>

namespace kelvo::hub {
namespace {

std::string Setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

PartnerEndpoints ReadPartnerEndpoints() {
  return {WithoutTrailingSlashes(Setting("KELVO_PARTNER_URL", kDefaultPartnerUrl)),
          WithoutTrailingSlashes(Setting("KELVO_PARTNER_BETA_URL", kDefaultPartnerBetaUrl))};
}

const PartnerEndpoints& FromEnvironment() {
  static const PartnerEndpoints endpoints = ReadPartnerEndpoints();
  return endpoints;
}

std::string ProxyURL(std::string_view environment, const PartnerEndpoints& endpoints) {
  return environment == kEnvironmentBeta ? endpoints.beta : endpoints.production;
}

std::string ProxyURL(std::string_view environment) {
  return ProxyURL(environment, FromEnvironment());
}

std::string ExtraCaFile() { return Setting("KELVO_CA_FILE", ""); }

std::string ReadHubBrokerUri() { return Setting("KELVO_HUB_BROKER_URI", kDefaultHubBrokerUri); }

const std::string& HubBrokerUri() {
  static const std::string uri = ReadHubBrokerUri();
  return uri;
}

}  // namespace kelvo::hub
