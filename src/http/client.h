#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

// A small HTTP/1.1 client over OpenSSL.
//
// Deployment settings, read once from the environment when the first client
// is made:
//   KELVO_CA_FILE          path of a PEM file with CA certificates that every
//                          client trusts in addition to the system's trust
//                          store (a private partner endpoint, end-to-end
//                          tests). Unset or empty: the system's trust store
//                          alone.
//   KELVO_HTTP_KEEP_IDLE   how long a connection is kept open for the next
//                          request to its origin, as duration text ("4s",
//                          "500ms"); "0" makes every request open a
//                          connection of its own with a full TLS handshake,
//                          as older versions did (benchmarks measure that
//                          cost with it). Unset or empty: 4s. Applies to
//                          clients whose options leave keep_idle unset.
//   KELVO_HTTP_TLS_RESUME  "1" or "0": whether new TLS connections resume the
//                          last session made with their origin. Unset or
//                          empty: on, unless KELVO_HTTP_KEEP_IDLE is 0.
//                          Applies to clients whose options leave
//                          resume_tls_sessions unset.
//   An unreadable value fails every request of such clients with an error
//   that names it.
// Proxy settings, read from the environment whenever a client is made:
//   https_proxy, HTTPS_PROXY   proxy for https URLs, reached by a CONNECT tunnel
//   http_proxy                 proxy for http URLs (lower case only)
//   all_proxy, ALL_PROXY       proxy for either when its own is not set
//   no_proxy, NO_PROXY         hosts reached directly: comma-separated names
//                              (each also covers the names below it), IP
//                              addresses or networks ("10.0.0.0/8"), or "*"
// Proxy URLs read [http://][user[:password]@]host[:port] (port 1080 when
// none is given; user information, which runs to the last "@", becomes
// Proxy-Authorization: Basic and is redacted in every text); other proxy
// schemes fail every request that would use them.
namespace kelvo::http {

namespace detail {
struct ClientShared;
struct Address;  // a socket address (http/net.h)

// Looks a host name up, blocking, and gives the addresses to connect to at
// `port` (each address carries its port); none when the name is unknown.
using Lookup =
    std::function<std::vector<Address>(const std::string& host, const std::string& port)>;
}  // namespace detail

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
  // Overall time limit of one exchange: resolving the host name,
  // connecting (through a proxy's tunnel too), the TLS handshake, sending,
  // and reading the answer's headers and whole body. Zero means no limit.
  Duration timeout{0};
  // Path of a PEM file with CA certificates trusted in addition to the
  // system's trust store (tests trust their own CA with it). Empty: none.
  std::string ca_file;
  // Answers with a longer body fail instead of growing without bound.
  size_t max_body_size = 16 * 1024 * 1024;
  // When a host has several addresses, how long an attempt to connect to
  // one goes on alone before the next is tried beside it, all within the
  // one time limit; so an address that drops packets costs this, not the
  // whole limit.
  Duration connect_attempt_delay = std::chrono::milliseconds(250);
  // Looks host names up instead of the system's resolver (tests give
  // addresses of their own with it). Empty: the system's resolver.
  detail::Lookup lookup;
  // How long a connection is kept open after an answer for the next
  // request to the same origin (scheme, host, port, and the proxy that the
  // connection goes through), which then takes it instead of connecting.
  // Zero: every request has a connection of its own and says "Connection:
  // close". Unset: KELVO_HTTP_KEEP_IDLE, else kDefaultKeepIdle.
  std::optional<Duration> keep_idle;
  // Whether a new TLS connection offers the server the last session made
  // with its origin, for an abbreviated handshake. Unset:
  // KELVO_HTTP_TLS_RESUME, else on unless keep_idle (as it applies) is zero.
  std::optional<bool> resume_tls_sessions;
};

// Shorter than the keep-alive time-outs of common servers, so that a kept
// connection is rarely one that the server is closing just then: Apache's
// default is 5 s and Node.js's 5 s, the shortest in wide use (nginx keeps 75
// s, cloud load balancers a minute or more). Our time is counted from when
// the answer has been read, after the server's, so a second is left for the
// answer's way. The service's requests come in bursts (one poll of every
// heater, a write and the read after it), which a few seconds cover; the
// next poll, 30 s later, makes a new connection that resumes the TLS session.
inline constexpr Duration kDefaultKeepIdle = std::chrono::seconds(4);

// Sends one HTTP/1.1 request per Do call. The request carries Host,
// "User-Agent: kelvo", the caller's headers in order (an empty value is sent
// as "Name:"; a caller's Host or User-Agent replaces ours, its
// Content-Length, Transfer-Encoding and Connection are left out),
// Content-Length when a body is sent and "Connection: close" when
// connections are not kept; nothing else, no Content-Type or Expect of its
// own.
//
// Connections are kept (ClientOptions::keep_idle): after an answer that
// leaves its connection fit for another request (HTTP/1.1, no "Connection:
// close", a body framed by length or chunks and read whole, nothing more
// sent, no error), the connection waits for the next request to its origin;
// one idle connection per origin at most, used by one request at a time.
// A kept connection that the server has visibly closed is not used. When
// one fails under a request all the same (the server closed it just then),
// the request is sent once more over a new connection within the same time
// limit if it cannot have been acted on: when its bytes did not all go out,
// or when the connection ended before any byte of the answer came and the
// method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE). A POST or
// PATCH that went out whole is never sent twice: its error is returned.
// New TLS connections resume the origin's last session
// (ClientOptions::resume_tls_sessions). Server certificates
// are always verified against the trusted CAs and the host name (TLS 1.2 at
// least); redirects are not followed (a 3xx answer is returned as it is);
// only the http and https schemes are accepted; loopback addresses never go
// through a proxy from the environment. OpenSSL is set up on a client's
// first https request, not before. Safe to use from several threads at once.
//
// Any status code, 4xx and 5xx included, is a successful exchange. A failed
// exchange gives an error that names the request (the method in title case,
// the URL in quotes), then the cause:
//   Post "https://host/path": SSL certificate problem: unable to get local issuer certificate
//   Get "https://host/path": Operation timed out after 200 milliseconds with 0 bytes received
//   Get "https://host/path": Failed to connect to host port 443 after 3 ms: Connection refused
//   Get "https://host/path": Could not resolve host: host
//   Get "https://host/path": http: response body is larger than 16777216 bytes
//   Get "https://host/path": http: malformed response status line "..."
//   Get "https://host/path": http: response has more than 100 header fields
//   Get "https://host/path": http: invalid Content-Length "<first 32 bytes>"... (<n> bytes)
//   Get "https://host/path": http: connection closed before the whole body arrived
//   Get "https://host/path": http: proxy answered CONNECT with status 407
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
  // What copies of the client share: the trusted CAs, the environment's
  // proxies, the TLS context, the idle connections and the TLS sessions.
  std::shared_ptr<detail::ClientShared> shared_;
};

}  // namespace kelvo::http
