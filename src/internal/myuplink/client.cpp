#include "internal/myuplink/client.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "common/json_writer.h"
#include "http/client.h"
#include "http/url.h"

namespace kelvo::internal::myuplink {
namespace {

constexpr std::string_view kPingPath = "/v2/protected-ping";
constexpr std::string_view kSystemsPath = "/v2/systems/me";

// The longest part of an answer's body that an error text quotes: enough
// to tell what the cloud said, and an error page of megabytes never reaches
// the logs or the bus.
constexpr size_t kMaxQuotedBody = 1024;

// The body as an error text quotes it: the first kMaxQuotedBody bytes, cut
// before a character that would not fit whole, and a marker when anything
// was left out.
std::string QuotedBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  size_t cut = kMaxQuotedBody;
  // Back up over UTF-8 continuation bytes to the start of the character.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return fmt::format("{}... ({} bytes in all, cut)", body.substr(0, cut), body.size());
}

// A device identifier as one path segment: escaped, and with a segment of
// dots alone escaped too, since the HTTP stack would otherwise resolve "."
// and ".." away and address another resource.
std::string DeviceSegment(std::string_view device_id) {
  std::string segment = http::PathEscape(device_id);
  if (segment == "." || segment == "..") {
    std::string dots;
    for (size_t i = 0; i < segment.size(); ++i) dots += "%2E";
    return dots;
  }
  return segment;
}

// The path of one request: `text` names it in error texts, `escaped` is
// what travels.
struct Path {
  std::string text;
  std::string escaped;
};

Path DevicePath(std::string_view device_id, std::string_view suffix) {
  return {fmt::format("/v2/devices/{}{}", device_id, suffix),
          fmt::format("/v2/devices/{}{}", DeviceSegment(device_id), suffix)};
}

Result<std::string> EncodePointValues(const PointValues& values) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [id, value] : values) {
    w.Key(id);
    if (const auto* i = std::get_if<int64_t>(&value)) {
      w.Int(*i);
    } else {
      w.Double(std::get<double>(value));
    }
  }
  w.EndObject();
  return w.Finish();
}

TimePoint SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

class ClientImpl final : public Client {
 public:
  ClientImpl(std::shared_ptr<auth::ProxyClient> proxy, std::shared_ptr<config::Service> config,
             ClientOptions options)
      : http_(http::ClientOptions{
            .timeout =
                options.timeout == Duration::zero() ? kDefaultClientTimeout : options.timeout,
            .ca_file = options.ca_file,
        }),
        proxy_(std::move(proxy)),
        config_(std::move(config)),
        now_(options.now ? std::move(options.now) : SystemNow) {}

  Status Ping() override {
    auto body =
        Request({.method = "GET", .path = {std::string(kPingPath), std::string(kPingPath)}});
    if (!body) return std::unexpected(body.error());
    return Ok();
  }

  Result<GetSystemsResponse> GetSystems() override {
    return RequestResult<GetSystemsResponse>(
        {.method = "GET", .path = {std::string(kSystemsPath), std::string(kSystemsPath)}},
        DecodeGetSystemsResponse);
  }

  Result<Device> GetDevice(std::string_view device_id) override {
    return RequestResult<Device>({.method = "GET",
                                  .path = DevicePath(device_id, ""),
                                  .needs_device = true,
                                  .device_id = device_id},
                                 DecodeDevice);
  }

  Result<GetPointsResponse> GetPoints(std::string_view device_id,
                                      const std::vector<std::string>& parameter_ids) override {
    std::string joined;
    for (size_t i = 0; i < parameter_ids.size(); ++i) {
      if (i > 0) joined += ',';
      joined += parameter_ids[i];
    }
    return RequestResult<GetPointsResponse>({.method = "GET",
                                             .path = DevicePath(device_id, "/points"),
                                             .query = http::EncodeQuery({{"parameters", {joined}}}),
                                             .needs_device = true,
                                             .device_id = device_id},
                                            DecodeGetPointsResponse);
  }

  Status SetPoints(std::string_view device_id, const PointValues& values) override {
    auto body = Request({.method = "PATCH",
                         .path = DevicePath(device_id, "/points"),
                         .body = &values,
                         .needs_device = true,
                         .device_id = device_id});
    if (!body) return std::unexpected(body.error());
    return Ok();
  }

 private:
  struct Call {
    std::string method;
    Path path;
    // The URL's whole query when set.
    std::optional<std::string> query;
    // Sent as a JSON object when set.
    const PointValues* body = nullptr;
    // Whether a JSON answer is expected (and asked for with "Accept").
    bool expects_result = false;
    // Whether the path names a device, and which.
    bool needs_device = false;
    std::string_view device_id;
  };

  template <typename T>
  Result<T> RequestResult(Call call, Result<T> (*decode)(std::string_view)) {
    call.expects_result = true;
    auto body = Request(call);
    if (!body) return std::unexpected(body.error());
    auto result = decode(*body);
    if (!result) {
      return Fail(fmt::format("client: failed to do request {}", call.path.text),
                  Wrap("client: failed to unmarshal response body", result.error()));
    }
    return result;
  }

  // One request: the answer's body when its status is a success.
  Result<std::string> Request(const Call& call) {
    auto body = DoRequest(call);
    if (!body)
      return Fail(fmt::format("client: failed to do request {}", call.path.text), body.error());
    return body;
  }

  Result<std::string> DoRequest(const Call& call) {
    if (call.needs_device && call.device_id.empty()) {
      // "/v2/devices/" and "/v2/devices//points" address other resources
      // than the caller meant.
      return Fail("client: device ID is empty");
    }
    if (auto ok = Refresh(false); !ok) return std::unexpected(ok.error());
    auto request = PrepareRequest(call);
    if (!request) return std::unexpected(request.error());
    auto response = http_.Do(*request);
    if (!response) return Fail("client: failed to execute request", response.error());
    if (response->status == 401) {
      if (auto ok = Refresh(true); !ok) return Fail("client: failed to authorize", ok.error());
      SetAuthorization(*request, AccessToken());
      response = http_.Do(*request);
      if (!response) return Fail("client: failed to execute request", response.error());
    }
    return HandleResponse(std::move(*response));
  }

  Result<http::Request> PrepareRequest(const Call& call) {
    auto url = http::ParseUrl(config_->GetMyUplinkURL());
    if (!url) {
      return Fail("client: failed to create request URL",
                  Wrap("client: failed to parse URL", url.error()));
    }
    // The access token travels in every request: never in clear.
    if (url->scheme != "https") {
      return Fail(
          "client: failed to create request URL",
          Errorf("client: unsupported URL scheme \"{}\": only https is allowed", url->scheme));
    }
    url->path = call.path.escaped;
    if (call.query) url->query = *call.query;

    http::Request request{.method = call.method, .url = url->String()};
    if (call.body != nullptr) {
      auto encoded = EncodePointValues(*call.body);
      if (!encoded) return Fail("client: failed to marshal input payload", encoded.error());
      request.body = std::move(*encoded);
      request.headers.emplace_back("Content-Type", "application/json");
    }
    if (call.expects_result) request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Authorization", "");
    SetAuthorization(request, AccessToken());
    return request;
  }

  static void SetAuthorization(http::Request& request, const std::string& token) {
    for (auto& [name, value] : request.headers) {
      if (name == "Authorization") value = "Bearer " + token;
    }
  }

  static Result<std::string> HandleResponse(http::Response response) {
    if (response.status == 200 || response.status == 201 || response.status == 204) {
      return std::move(response.body);
    }
    return Fail(fmt::format("client: request failed with status code {}: {}", response.status,
                            QuotedBody(response.body)));
  }

  std::string AccessToken() {
    std::lock_guard lock(mu_);
    return config_->GetMyUplinkAccessToken();
  }

  // Renews the access token when forced, or when it is missing or has
  // expired (no margin: a token is used up to the moment it expires). The
  // lock is held across the whole renewal, so callers that find the same
  // expired token wait for it and then use the new one.
  Status Refresh(bool force) {
    std::lock_guard lock(mu_);
    if (!force) {
      TimePoint expires_at = config_->GetMyUplinkTokenExpiresAt();
      if (!config_->GetMyUplinkAccessToken().empty() && !IsZero(expires_at) &&
          !(now_() > expires_at)) {
        return Ok();
      }
    }
    return DoRefresh();
  }

  // Called with mu_ held. The exchange may take as long as the proxy's
  // time limit, and the credentials may be replaced meanwhile (a logout, a
  // reset, new tokens from the user): the answer is stored only while the
  // credentials it was asked with are still the stored ones. When they were
  // replaced, the new ones are used if they hold a usable access token.
  Status DoRefresh() {
    const auto started = config_->GetMyUplinkCredentials();
    if (started.refresh_token.empty()) return Fail("client: no refresh token has been set");
    auto tokens = proxy_->ExchangeRefreshToken(started.refresh_token);
    if (!tokens) return Fail("client: failed to refresh token", tokens.error());
    TimePoint expires_at = auth::ExpiryAfter(now_(), tokens->expires_in);
    // An answer without a refresh token leaves the current one in force
    // rather than losing the account's only way to renew.
    std::string refresh_token =
        tokens->refresh_token.empty() ? started.refresh_token : std::move(tokens->refresh_token);
    auto saved = config_->SetMyUplinkCredentialsIf(started.version, std::move(tokens->access_token),
                                                   std::move(refresh_token), expires_at);
    if (!saved) return Fail("client: failed to persist credentials", saved.error());
    if (*saved) return Ok();
    const auto current = config_->GetMyUplinkCredentials();
    if (!current.access_token.empty() && !IsZero(current.expires_at) &&
        !(now_() > current.expires_at)) {
      return Ok();
    }
    return Fail("client: the credentials were replaced while the token was being renewed");
  }

  const http::Client http_;
  const std::shared_ptr<auth::ProxyClient> proxy_;
  const std::shared_ptr<config::Service> config_;
  const std::function<TimePoint()> now_;
  // Serialises token checks, renewals and reads of the access token. Taken
  // before the configuration service's lock, never after it.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<auth::ProxyClient> proxy,
                                  std::shared_ptr<config::Service> config, ClientOptions options) {
  return std::make_shared<ClientImpl>(std::move(proxy), std::move(config), std::move(options));
}

}  // namespace kelvo::internal::myuplink
