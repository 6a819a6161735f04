#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/url.h"

// Proxies from the environment, honoured the way libcurl and most Unix tools
// do.
namespace kelvo::http::detail {

// The proxy variables of the environment; each is the first non-empty one of
// the names given, or empty.
struct ProxySettings {
  std::string https_proxy;  // https_proxy, HTTPS_PROXY: for https URLs
  std::string http_proxy;   // http_proxy (lower case only: CGI sets
                            // HTTP_PROXY from a request's "Proxy:" header)
  std::string all_proxy;    // all_proxy, ALL_PROXY: for either when the
                            // scheme's own is not set
  std::string no_proxy;     // no_proxy, NO_PROXY

  static ProxySettings FromEnvironment();
};

struct Proxy {
  std::string host;  // a name, an IPv4 address or a bracketed IPv6 address
  std::string port;  // decimal
  // "Basic <base64 of user:password>" when the proxy URL has user
  // information, else empty.
  std::string authorization;
};

// The proxy that a request to `url` goes through, or nullopt when it goes
// directly: when no variable applies, when `url`'s host is a loopback
// address or name, or when no_proxy names it. Proxy URLs have the form
// [http://][user[:password]@]host[:port][/...]; the port defaults to 1080,
// a path is ignored, and user and password are percent-decoded. The user
// information runs to the last "@" (FindUserInfo), so a password may hold
// "/", "?", "#" and "@" unescaped. Another scheme (socks5://, https://) is
// an error that names it; an unparsable URL is an error that shows it with
// its user information redacted.
Result<std::optional<Proxy>> ProxyFor(const Url& url, const ProxySettings& settings);

// Whether `host` (as in Url::host) is localhost, a name under .localhost,
// an address in 127.0.0.0/8, or ::1.
bool IsLoopback(std::string_view host);

// Whether the comma- or space-separated `no_proxy` list names `host`: "*"
// names every host; a name names itself and every name below it (with or
// without a leading dot: "example.com" and ".example.com" both name
// "api.example.com"), in any letter case; an IP address names itself, and
// an address with a prefix length ("10.0.0.0/8", "fd00::/8") its network.
bool NoProxyMatches(std::string_view host, std::string_view no_proxy);

}  // namespace kelvo::http::detail
