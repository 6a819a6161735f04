#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/token_response.h"
#include "common/duration.h"
#include "common/error.h"

namespace kelvo::auth {

inline constexpr Duration kDefaultProxyTimeout = std::chrono::seconds(60);

// Settings of the partner auth proxy client.
struct ProxyClientConfig {
  // Identifies the partner integration at the partner API.
  std::string partner_code;
  // The hub token, sent as bearer token.
  std::string token;
  // The partner API's base URL without a trailing slash; empty: the
  // production endpoint (hub::FromEnvironment().production). Only https
  // addresses are used: any other scheme fails every exchange unsent.
  std::string url;
  // Extra attempts after a failed one (negative counts as 0).
  int retry = 0;
  // Pause before each extra attempt.
  Duration retry_delay{0};
  // Overall time limit of one HTTP exchange, reading the answer included;
  // zero: kDefaultProxyTimeout.
  Duration timeout{0};
  // A CA trusted in addition to the system's (tests); production leaves it
  // empty.
  std::string ca_file;
};

// Exchanges an authorization code or a refresh token of an outside account
// for fresh OAuth2 tokens at the maker's partner API, authenticated with the
// hub token. Each call is one POST (plus retries); calls from several threads
// at once are fine.
//
// Errors of one attempt:
//   proxy proxyClient: failed to create request: <URL error>
//   proxy proxyClient: failed to create request: proxy proxyClient: unsupported URL scheme "http":
//   only https is allowed proxy proxyClient: failed to retrieve token from partner API due to an
//   error: <HTTP error> proxy proxyClient: failed to retrieve token from partner API, received
//   status code: <status> proxy proxyClient: failed to read response: <JSON error>
// Before each retry it logs at error level
//   proxy proxyClient: Partner API is not responding with success, retrying in <delay>...
// and the last attempt's error is returned when all have failed.
class ProxyClient {
 public:
  virtual ~ProxyClient() = default;

  // POST <url>/api/control/edge/proxy/auth-code {"code":...,"partnerCode":...}
  virtual Result<OAuth2TokenResponse> ExchangeAuthorizationCode(std::string_view code) = 0;
  // POST <url>/api/control/edge/proxy/refresh {"refreshToken":...,"partnerCode":...}
  virtual Result<OAuth2TokenResponse> ExchangeRefreshToken(std::string_view refresh_token) = 0;
};

// The proxy client, with empty settings filled with their defaults.
std::shared_ptr<ProxyClient> NewProxyClient(ProxyClientConfig config);

}  // namespace kelvo::auth
