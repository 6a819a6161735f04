#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvo::http {

// An absolute URL split into its parts: scheme://host[:port][path][?query].
// `path` and `query` hold the escaped text as it travels on the wire; String()
// writes them back unchanged, so callers that put outside text into them
// escape it first (PathEscape, EncodeQuery).
struct Url {
  std::string scheme;  // lower case, e.g. "https"
  std::string host;    // a name, an IPv4 address or a bracketed IPv6 address
  std::string port;    // decimal digits, empty when the URL names none
  std::string path;    // empty or starting with "/"
  std::string query;   // without the "?"; empty when there is none

  // host, followed by ":" and the port when there is one.
  std::string HostPort() const;
  // The URL's text. An empty query writes no "?".
  std::string String() const;
};

// Reads an absolute URL. The scheme and a host are required, user
// information ("user:pass@") is refused so that no credential ever travels in
// an address, a port must be a number from 1 to 65535, and spaces and control
// characters are invalid anywhere, as are bytes beyond ASCII and "%" not
// followed by two hex digits. A fragment ("#...") is dropped.
// Errors read `url: cannot parse "<text>": <reason>`, the text redacted
// (RedactUrl) and its bytes outside printable ASCII written as \xNN.
Result<Url> ParseUrl(std::string_view text);

// The text of a URL as error texts and logs may show it: a password in the
// user information is replaced by "xxxxx" ("https://user:xxxxx@host/"), the
// rest is kept. Works on any text, parsable or not, so that an address that
// is refused never leaks its secret in the refusal.
std::string RedactUrl(std::string_view text);

// Form values: each key with its values in the order they were added.
using Values = std::map<std::string, std::vector<std::string>>;

// The application/x-www-form-urlencoded text of `values`: keys in ascending
// order, "key=value" pairs joined by "&", each key and value QueryEscape'd;
// for example {"parameters": {"102,200"}} gives "parameters=102%2C200".
std::string EncodeQuery(const Values& values);

// Escapes text for a query key or value: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view text);

// Escapes text for one path segment: letters, digits, "-_.~" and "$&+:=@"
// stay, every other byte (among them "/", ";", ",", "?", "#", "%" and space)
// becomes %XX.
std::string PathEscape(std::string_view text);

}  // namespace kelvo::http
