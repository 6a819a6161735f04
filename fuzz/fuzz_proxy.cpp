// The proxy settings. The input holds, separated by NULs: a selector byte
// and the target host, an optional scheme, a user name, the text after the
// proxy URL's user information, and a no_proxy list. The proxy URL is
// [scheme://]user:<password>@rest.
//  - No error text shows the password; a proxy found carries it only in its
//    Basic authorization, never in its host or port.
//  - A loopback host, or one that no_proxy names, goes directly; "*" names
//    every host, and adding entries to a list never drops a host it named.

#include <string>

#include "fuzz_check.h"
#include "http/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::fuzz::Free;
  using kelvo::fuzz::kPassword;
  using namespace kelvo::http;
  using namespace kelvo::http::detail;
  std::string_view rest = kelvo::fuzz::AsText(data, size);
  const uint8_t mode = kelvo::fuzz::TakeByte(rest);
  const std::string_view host = kelvo::fuzz::TakeField(rest);
  const std::string_view scheme = kelvo::fuzz::TakeField(rest);
  const std::string_view user = kelvo::fuzz::TakeField(rest);
  const std::string_view tail = kelvo::fuzz::TakeField(rest);
  const std::string_view no_proxy = rest;
  if (!Free(scheme, "/?#@") || !Free(user, "/?#@:") || !Free(tail, "") || !Free(host, "") ||
      !Free(no_proxy, "")) {
    return 0;
  }

  const bool matched = NoProxyMatches(host, no_proxy);
  FUZZ_CHECK(NoProxyMatches(host, "*"), "host", std::string(host));
  if (matched) {
    FUZZ_CHECK(NoProxyMatches(host, std::string(no_proxy) + ",other.invalid"), "host",
               std::string(host), "no_proxy", std::string(no_proxy));
    FUZZ_CHECK(NoProxyMatches(host, "other.invalid " + std::string(no_proxy)), "host",
               std::string(host), "no_proxy", std::string(no_proxy));
  }

  std::string proxy_url = (mode & 1) ? std::string(scheme) + "://" : std::string();
  proxy_url += std::string(user) + ":" + std::string(kPassword) + "@" + std::string(tail);

  Url url;
  url.scheme = (mode & 2) ? "https" : "http";
  url.host = host;
  ProxySettings settings;
  ((mode & 4)   ? settings.all_proxy
   : (mode & 2) ? settings.https_proxy
                : settings.http_proxy) = proxy_url;
  settings.no_proxy = no_proxy;

  kelvo::Result<std::optional<Proxy>> proxy = ProxyFor(url, settings);
  if (!proxy) {
    const std::string error = proxy.error().Text();
    FUZZ_CHECK(error.find(kPassword) == std::string::npos, "proxy URL", proxy_url, "error", error);
    return 0;
  }
  if (IsLoopback(host) || matched) {
    FUZZ_CHECK(!proxy->has_value(), "host", std::string(host), "no_proxy", std::string(no_proxy));
    return 0;
  }
  FUZZ_CHECK(proxy->has_value(), "host", std::string(host), "proxy URL", proxy_url);
  const Proxy& p = **proxy;
  FUZZ_CHECK(p.host.find(kPassword) == std::string::npos &&
                 p.port.find(kPassword) == std::string::npos && !p.host.empty() &&
                 !p.port.empty() && p.authorization.starts_with("Basic "),
             "proxy URL", proxy_url, "host", p.host, "port", p.port);
  return 0;
}
