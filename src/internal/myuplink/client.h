#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/proxy_client.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/timestamp.h"
#include "internal/config/config.h"
#include "internal/myuplink/records.h"

namespace kelvo::internal::myuplink {

// The overall time limit of one exchange with myUplink.
inline constexpr Duration kDefaultClientTimeout = std::chrono::seconds(30);

// A value written to a data point: integers travel without a fraction,
// floating-point numbers in their shortest form (61.0 as 61).
using PointValue = std::variant<int64_t, double>;
// Data point values by parameter identifier; written as one JSON object with
// the identifiers in ascending order.
using PointValues = std::map<std::string, PointValue>;

// The user's myUplink account over its REST API. Every operation is one
// authenticated JSON request (two when myUplink refuses the access token).
//
// Before each request an expired or missing access token is renewed through
// the partner auth proxy; when myUplink answers 401 the token is renewed once
// more and the request repeated once. Renewed tokens are saved at once in the
// configuration. Every failure reads
//   client: failed to do request <path>: <cause>
// with the operation's path (no host, no query) and causes such as
//   client: no refresh token has been set
//   client: failed to refresh token: <proxy error>
//   client: failed to persist credentials: <store error>
//   client: failed to create request URL: client: failed to parse URL: <URL error>
//   client: failed to marshal input payload: <JSON error>
//   client: failed to execute request: <HTTP error>
//   client: failed to authorize: <renewal error>
//   client: failed to unmarshal response body: <JSON error>
//   client: request failed with status code <status>: <body>
//   client: device ID is empty
// The body is quoted up to its first 1024 bytes; a longer one is cut there
// and followed by "... (<size> bytes in all, cut)". An operation on a device
// with an empty ID sends nothing. The client logs nothing. Safe to use from several threads at
// once.
class Client {
 public:
  virtual ~Client() = default;

  // GET /v2/protected-ping.
  virtual Status Ping() = 0;
  // GET /v2/systems/me: the first page of the user's systems.
  virtual Result<GetSystemsResponse> GetSystems() = 0;
  // GET /v2/devices/<device_id>.
  virtual Result<Device> GetDevice(std::string_view device_id) = 0;
  // GET /v2/devices/<device_id>/points?parameters=<ids joined by ",">.
  virtual Result<GetPointsResponse> GetPoints(std::string_view device_id,
                                              const std::vector<std::string>& parameter_ids) = 0;
  // PATCH /v2/devices/<device_id>/points with the values as a JSON object.
  virtual Status SetPoints(std::string_view device_id, const PointValues& values) = 0;
};

// Settings of the client.
struct ClientOptions {
  // Overall time limit of one exchange with myUplink (connecting, sending,
  // the answer's headers and body); zero: kDefaultClientTimeout. The partner
  // proxy keeps its own limit.
  Duration timeout{0};
  // A CA trusted in addition to the system's (tests); production leaves it
  // empty. Certificates are always verified.
  std::string ca_file;
  // The wall clock that the token expiry is compared with and counted from;
  // empty: the system clock.
  std::function<TimePoint()> now;
};

// The client over `proxy` (used only to exchange refresh tokens) and `config`
// (the API address, read at each request, and the tokens with their expiry).
// Lock order: the client's lock, held across a whole token renewal, is taken
// before the configuration service's lock.
std::shared_ptr<Client> NewClient(std::shared_ptr<auth::ProxyClient> proxy,
                                  std::shared_ptr<config::Service> config,
                                  ClientOptions options = {});

}  // namespace kelvo::internal::myuplink
