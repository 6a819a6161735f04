/*
 * Decides whether a request goes through a proxy and turns the proxy's URL into a host, a port and
 * a ready authorization value. ProxyFor picks the setting for the URL's scheme, lets loopback
 * hosts and no_proxy matches go direct, and only then parses the proxy URL. Settings can be read
 * from the environment, but the decision itself uses just the settings passed in. Loopback and
 * no_proxy checks share one IP parser and one prefix comparison, so addresses are compared as
 * numbers and not as text.
 */
#include "http/proxy.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "common/quote.h"
#include "http/text.h"

namespace kelvo::http::detail {
namespace {

constexpr std::string_view kDefaultProxyPort = "1080";

// The value of the first variable that is set and not empty; an empty variable counts as unset, so
// the next name is tried.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// An IPv4 address fills only the first four bytes, so bits() is the limit for any prefix length
// applied to it.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

// Gives nullopt for anything that is not an IP address, which callers take to mean a name. The
// copy supplies the terminating null that inet_pton needs and a string_view lacks.
std::optional<IpAddress> ParseIp(std::string_view text) {
  std::string s(Unbracket(text));
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return ip;
}

// Compares the first `bits` bits, from the top bit of the first byte: bit 9 is byte 1, shift 6.
// `bits` must not exceed the family's width; zero matches every address of the same family.
bool SamePrefix(const IpAddress& a, const IpAddress& b, int bits) {
  if (a.family != b.family) return false;
  for (int i = 0; i < bits; ++i) {
    int shift = 7 - i % 8;
    if (((a.bytes[i / 8] >> shift) & 1) != ((b.bytes[i / 8] >> shift) & 1)) return false;
  }
  return true;
}

// One no_proxy entry against the host.
bool EntryMatches(std::string_view host, std::string_view entry) {
  if (entry == "*") return true;
  if (std::optional<IpAddress> ip = ParseIp(host)) {
    size_t slash = entry.find('/');
    std::optional<IpAddress> net = ParseIp(entry.substr(0, slash));
    if (!net) return false;
    int bits = net->bits();
    if (slash != std::string_view::npos) {
      // The whole text after the slash has to be a number within the family's width: "/", "/8x"
      // and, for IPv4, "/33" make the entry match nothing.
      std::string_view length = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
      if (ec != std::errc() || end != length.data() + length.size() || bits < 0 ||
          bits > net->bits()) {
        return false;
      }
    }
    return SamePrefix(*ip, *net, bits);
  }
  while (entry.starts_with('.')) entry.remove_prefix(1);
  while (entry.ends_with('.')) entry.remove_suffix(1);
  while (host.ends_with('.')) host.remove_suffix(1);
  if (entry.empty()) return false;
  if (EqualFold(host, entry)) return true;
  // The character before the suffix must be a dot. With the entry "example.com", "api.example.com"
  // has one at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has a "d" at index 2 and
  // does not.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualFold(host.substr(host.size() - entry.size()), entry);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a "%" without two hex digits stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      // Skips the two digits, and the loop steps past the "%". Decoded characters are not looked
      // at again, so "%2541" gives "%41".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock also writes a terminating null, hence the extra byte, which the resize drops:
  // 5 bytes of data need 4 * 2 + 1 = 9, and 8 remain.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<Proxy> ParseProxyUrl(std::string_view text) {
  std::string_view rest = TrimSpace(text);
  // "://" ends a scheme only when nothing of an authority comes before it;
  // in a URL without a scheme it may stand in the path, after a password.
  const size_t sep = rest.find("://");
  const bool has_scheme = sep != std::string_view::npos && rest.find_first_of("/?#@") == sep + 1;
  if (has_scheme) {
    std::string_view scheme = rest.substr(0, sep);
    if (!EqualFold(scheme, "http")) {
      return Fail(Errorf("http: unsupported proxy scheme {}", Quote(scheme)));
    }
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));

  Proxy proxy;
  // The last "@" ends the user info, so a password may contain one unescaped.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    size_t colon = user_info.find(':');
    // Split at the first colon before decoding, so an escaped "%3A" in the user name does not act
    // as the separator. A user without a password still gets the colon that Basic credentials
    // require.
    std::string credentials = PercentDecode(user_info.substr(0, colon)) + ":";
    if (colon != std::string_view::npos) credentials += PercentDecode(user_info.substr(colon + 1));
    proxy.authorization = "Basic " + Base64(credentials);
    rest.remove_prefix(at + 1);
  }
  Result<Url> address = ParseUrl("http://" + std::string(rest));
  if (!address) {
    // RedactUrl finds the authority after the first "//": without a scheme
    // the authority starts the text.
    std::string redacted =
        has_scheme ? RedactUrl(text) : RedactUrl("//" + std::string(text)).substr(2);
    return Fail(Errorf("http: invalid proxy URL {}", Quote(redacted)));
  }
  proxy.host = address->host;
  proxy.port = address->port.empty() ? std::string(kDefaultProxyPort) : address->port;
  return proxy;
}

}  // namespace

// Lower-case names win over upper-case ones. HTTP_PROXY is not read: under CGI, that variable
// holds the request's Proxy header.
ProxySettings ProxySettings::FromEnvironment() {
  return {.https_proxy = FirstSet({"https_proxy", "HTTPS_PROXY"}),
          .http_proxy = FirstSet({"http_proxy"}),
          .all_proxy = FirstSet({"all_proxy", "ALL_PROXY"}),
          .no_proxy = FirstSet({"no_proxy", "NO_PROXY"})};
}

bool IsLoopback(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  if (EqualFold(host, "localhost")) return true;
  // The suffix is 10 characters long, so a longer host has at least one character before the dot.
  if (host.size() > 10 && EqualFold(host.substr(host.size() - 10), ".localhost")) return true;
  std::optional<IpAddress> ip = ParseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const IpAddress kV6Loopback = *ParseIp("::1");
  return SamePrefix(*ip, kV6Loopback, 128);
}

// Commas, spaces and tabs all separate entries, so "a, b" yields an empty entry between the two,
// which is skipped.
bool NoProxyMatches(std::string_view host, std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    size_t end = no_proxy.find_first_of(", \t");
    std::string_view entry = no_proxy.substr(0, end);
    if (!entry.empty() && EntryMatches(host, entry)) return true;
    // Must stop here on the last entry: npos + 1 wraps to 0, which would remove nothing and repeat
    // the loop forever.
    if (end == std::string_view::npos) break;
    no_proxy.remove_prefix(end + 1);
  }
  return false;
}

// nullopt means a direct connection. A malformed proxy URL is an error only for hosts that would
// use it, since the exemptions are checked first.
Result<std::optional<Proxy>> ProxyFor(const Url& url, const ProxySettings& settings) {
  const std::string& own = url.scheme == "https" ? settings.https_proxy : settings.http_proxy;
  const std::string& proxy_url = own.empty() ? settings.all_proxy : own;
  if (proxy_url.empty() || IsLoopback(url.host) || NoProxyMatches(url.host, settings.no_proxy)) {
    return std::nullopt;
  }
  Result<Proxy> proxy = ParseProxyUrl(proxy_url);
  if (!proxy) return Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace kelvo::http::detail
