#include "auth/proxy_client.h"

#include <thread>
#include <utility>

#include "common/json_writer.h"
#include "common/log.h"
#include "http/client.h"
#include "http/url.h"
#include "hub/endpoints.h"

namespace kelvo::auth {
namespace {

constexpr std::string_view kAuthCodePath = "/api/control/edge/proxy/auth-code";
constexpr std::string_view kRefreshPath = "/api/control/edge/proxy/refresh";

ProxyClientConfig SetDefaults(ProxyClientConfig config) {
  if (config.url.empty()) config.url = hub::FromEnvironment().production;
  if (config.timeout <= Duration::zero()) config.timeout = kDefaultProxyTimeout;
  if (config.retry < 0) config.retry = 0;
  if (config.retry_delay < Duration::zero()) config.retry_delay = Duration::zero();
  return config;
}

class ProxyClientImpl : public ProxyClient {
 public:
  explicit ProxyClientImpl(ProxyClientConfig config)
      : config_(std::move(config)),
        http_(http::ClientOptions{.timeout = config_.timeout, .ca_file = config_.ca_file}) {}

  Result<OAuth2TokenResponse> ExchangeAuthorizationCode(std::string_view code) override {
    return GetToken(kAuthCodePath, "code", code);
  }

  Result<OAuth2TokenResponse> ExchangeRefreshToken(std::string_view refresh_token) override {
    return GetToken(kRefreshPath, "refreshToken", refresh_token);
  }

 private:
  // Builds the request once and sends it until it succeeds or the retries
  // are used up.
  Result<OAuth2TokenResponse> GetToken(std::string_view path, std::string_view key,
                                       std::string_view value) {
    JsonWriter body;
    body.BeginObject();
    body.Key(key).String(value);
    body.Key("partnerCode").String(config_.partner_code);
    body.EndObject();
    Result<std::string> encoded = body.Finish();
    if (!encoded) return Fail("proxy proxyClient: failed to create request", encoded.error());

    std::string url = config_.url + std::string(path);
    Result<http::Url> parsed = http::ParseUrl(url);
    if (!parsed) return Fail("proxy proxyClient: failed to create request", parsed.error());
    // The hub token and the account's refresh token travel in every
    // request: never in clear.
    if (parsed->scheme != "https") {
      return Fail("proxy proxyClient: failed to create request",
                  Errorf("proxy proxyClient: unsupported URL scheme \"{}\": only https is allowed",
                         parsed->scheme));
    }
    http::Request request{
        .method = "POST",
        .url = std::move(url),
        .headers = {{"Content-Type", "application/json"},
                    {"Authorization", "Bearer " + config_.token}},
        .body = std::move(*encoded),
    };

    for (int attempt = 0;; ++attempt) {
      Result<OAuth2TokenResponse> tokens = RequestToken(request);
      if (tokens || attempt >= config_.retry) return tokens;
      log::Error(fmt::format("proxy proxyClient: Partner API is not responding with success, "
                             "retrying in {}...",
                             FormatDuration(config_.retry_delay)),
                 {{"error", tokens.error()}});
      std::this_thread::sleep_for(config_.retry_delay);
    }
  }

  // One attempt.
  Result<OAuth2TokenResponse> RequestToken(const http::Request& request) const {
    Result<http::Response> response = http_.Do(request);
    if (!response) {
      return Fail("proxy proxyClient: failed to retrieve token from partner API due to an error",
                  response.error());
    }
    if (response->status != 200) {
      return Fail(fmt::format(
          "proxy proxyClient: failed to retrieve token from partner API, received status code: {}",
          response->status));
    }
    Result<OAuth2TokenResponse> tokens = ParseOAuth2TokenResponse(response->body);
    if (!tokens) return Fail("proxy proxyClient: failed to read response", tokens.error());
    // A success answer without tokens would leave the account unusable
    // while looking refreshed.
    if (tokens->access_token.empty()) {
      return Fail("proxy proxyClient: failed to read response",
                  Error("the answer holds no access token"));
    }
    return tokens;
  }

  const ProxyClientConfig config_;
  const http::Client http_;
};

}  // namespace

std::shared_ptr<ProxyClient> NewProxyClient(ProxyClientConfig config) {
  return std::make_shared<ProxyClientImpl>(SetDefaults(std::move(config)));
}

}  // namespace kelvo::auth
