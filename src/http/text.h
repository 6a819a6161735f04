#pragma once

#include <string>
#include <string_view>

// Small text helpers shared by the HTTP client's parts.
namespace kelvo::http::detail {

char Lower(char c);
// Equal in ASCII, ignoring letter case.
bool EqualFold(std::string_view a, std::string_view b);
// RFC 9110 token characters (methods, header names); never empty.
bool IsToken(std::string_view s);
// Without leading and trailing spaces and tabs.
std::string_view TrimSpace(std::string_view s);
// A bracketed IPv6 host ("[::1]") without its brackets; any other as it is.
std::string_view Unbracket(std::string_view host);
// Whether a URL's host is an IPv4 address or a bracketed IPv6 address.
bool IsIpLiteral(std::string_view host);
// strerror's text starting in lower case ("connection refused").
std::string Reason(int err);

}  // namespace kelvo::http::detail
