#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

// A small HTTP(S) client over libcurl.
//
// Deployment setting, read once from the environment when the first client is
// made:
//   KELVO_CA_FILE  path of a PEM file with CA certificates that every client
//                  trusts in addition to the system's trust store (a private
//                  partner endpoint, end-to-end tests). Unset or empty: the
//                  system's trust store alone.
namespace kelvo::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // "GET", "POST", "PATCH", ...
  std::string url;     // absolute http:// or https:// URL
  std::vector<Header> headers;
  // Sent as is when not empty (and for POST, PUT and PATCH even when empty).
  std::string body;
};

struct Response {
  long status = 0;
  // The headers of the final answer in the order received.
  std::vector<Header> headers;
  std::string body;

  // The first value of the header `name` (any letter case), if present.
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

struct ClientOptions {
  // Overall time limit of one exchange: connecting, sending, and reading the
  // answer's headers and whole body. Zero means no limit.
  Duration timeout{0};
  // Path of a PEM file with CA certificates trusted in addition to the
  // system's trust store (tests trust their own CA with it). Empty: none.
  std::string ca_file;
  // Answers with a longer body fail instead of growing without bound.
  size_t max_body_size = 16 * 1024 * 1024;
};

// Sends one request per Do call, each over its own connection. Server
// certificates are always verified against the trusted CAs and the host
// name; redirects are not followed (a 3xx answer is returned as it is); only
// the http and https schemes are accepted; loopback addresses never go
// through a proxy from the environment. Safe to use from several threads at
// once.
//
// Any status code, 4xx and 5xx included, is a successful exchange. A failed
// exchange gives an error that names the request (the method in title case,
// the URL in quotes), then the cause: libcurl's description or our own.
//   Post "https://host/path": SSL certificate problem: unable to get local issuer certificate
//   Get "https://host/path": Operation timed out after 200 milliseconds with 0 bytes received
//   Get "https://host/path": http: response body is larger than 16777216 bytes
//   Get "https://host/path": http: cannot read CA file <path>: <reason>
//   Get "https://host/path": http: CA file <path> holds no PEM certificate
//   Get "not a url": url: cannot parse "not a url": missing protocol scheme
class Client {
 public:
  explicit Client(ClientOptions options);

  Result<Response> Do(const Request& request) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
  // The extra trusted CAs in PEM (ca_file and KELVO_CA_FILE), empty when
  // there are none, or the reason they could not be read.
  std::string extra_ca_pem_;
  std::optional<Error> ca_error_;
};

}  // namespace kelvo::http
