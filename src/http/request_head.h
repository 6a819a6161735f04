#pragma once

#include <string>
#include <string_view>

#include "http/client.h"
#include "http/url.h"

// The bytes of requests as they go on the wire.
namespace kelvo::http::detail {

// The port that the URL's connection goes to, in decimal ("443" for an
// https URL that names none).
std::string PortOf(const Url& url);

// Whether the request carries a body: POST, PUT and PATCH always, other
// methods when it is not empty, HEAD never.
bool SendsBody(const Request& request);

struct HeadOptions {
  // "http://host/path" instead of "/path", for a request through a proxy.
  bool absolute_form = false;
  // The Proxy-Authorization value, empty for none.
  std::string proxy_authorization;
  // The connection may carry further requests: no "Connection: close"
  // (HTTP/1.1 keeps connections open unless one side says otherwise).
  bool keep_alive = false;
};

// The head of `request` (already checked: the method is a token, the header
// names tokens and the values free of line breaks) to `url`, ending with the
// empty line: the request line, Host (with the port when it is not the
// scheme's default), "User-Agent: kelvo", the caller's headers in order (an
// empty value as "Name:"), Content-Length when a body is sent, and, unless
// the connection is to be kept, "Connection: close". A caller's Host or
// User-Agent takes the place of ours; a caller's Content-Length,
// Transfer-Encoding or Connection is left out, since the framing and the
// connection are the client's.
std::string RequestHead(const Request& request, const Url& url, const HeadOptions& options);

// The CONNECT request that opens a tunnel through a proxy to the URL's host
// and port.
std::string ConnectHead(const Url& url, std::string_view proxy_authorization);

}  // namespace kelvo::http::detail
