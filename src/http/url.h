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

// The text of a URL as error texts and logs may show it: the user name and
// the password of the user information (FindUserInfo) are each replaced by
// "xxxxx" ("https://xxxxx:xxxxx@host/", "https://xxxxx@host/" for a user
// name alone, which is often a token), the rest is kept. Works on any text,
// parsable or not, so that an address that is refused never leaks its
// secret in the refusal.
std::string RedactUrl(std::string_view text);

namespace detail {

// Where a URL-like text keeps its user information, read leniently so that
// a secret is found even where RFC 3986 would not allow it:
// - the authority begins after a leading "scheme://" (a letter, then
//   letters, digits, "+", "-" or "."), or after a leading "//", else at the
//   start of the text ("user:secret@proxy:3128");
// - the user information runs from there to the LAST "@" of the text, so
//   that a password holding "/", "?", "#", "@" or ":" unescaped is still
//   taken whole, and the host is what follows that "@". The price: a "@" in
//   a path or query (which a proxy URL does not have) makes everything
//   before it count as user information, which hides too much rather than
//   too little.
struct UserInfo {
  std::string_view scheme;  // empty when the text has none
  size_t begin = 0;         // where the authority begins
  size_t end = 0;           // the "@" that ends the user information
  bool present = false;     // whether the text has a "@" after `begin`
};
UserInfo FindUserInfo(std::string_view text);

}  // namespace detail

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
