#include "http/url.h"

#include <algorithm>
#include <cstdint>

#include "common/quote.h"
#include "http/text.h"

namespace kelvo::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("url: cannot parse {}: {}", Quote(RedactUrl(text)), reason);
}

// Path and query: printable ASCII without spaces, "%" only as an escape.
bool ValidTail(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

bool ValidHostName(std::string_view host) {
  for (char c : host) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool ValidIpv6Literal(std::string_view inner) {
  if (inner.empty()) return false;
  for (char c : inner) {
    if (!IsHex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

namespace detail {

UserInfo FindUserInfo(std::string_view text) {
  UserInfo info;
  if (size_t sep = text.find("://"); sep != std::string_view::npos && sep > 0 && IsAlpha(text[0])) {
    std::string_view scheme = text.substr(0, sep);
    if (std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
        })) {
      info.scheme = scheme;
      info.begin = sep + 3;
    }
  }
  if (info.scheme.empty() && text.starts_with("//")) info.begin = 2;
  size_t at = text.rfind('@');
  if (at != std::string_view::npos && at >= info.begin) {
    info.end = at;
    info.present = true;
  }
  return info;
}

}  // namespace detail

std::string RedactUrl(std::string_view text) {
  detail::UserInfo info = detail::FindUserInfo(text);
  if (!info.present) return std::string(text);
  std::string_view user_info = text.substr(info.begin, info.end - info.begin);
  std::string out(text.substr(0, info.begin));
  out += user_info.find(':') == std::string_view::npos ? "xxxxx" : "xxxxx:xxxxx";
  out += text.substr(info.end);
  return out;
}

std::string Url::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::String() const {
  std::string out = scheme + "://" + HostPort() + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Fail(ParseError(text, "invalid control character in URL"));
  }
  Url url;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) {
    return Fail(ParseError(text, "missing protocol scheme"));
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return Fail(ParseError(text, "missing protocol scheme"));
    }
    url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail(ParseError(text, "missing host"));
  rest.remove_prefix(2);

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  if (authority.find('@') != std::string_view::npos) {
    return Fail(ParseError(text, "user information is not allowed"));
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || !ValidIpv6Literal(authority.substr(1, close - 1))) {
      return Fail(ParseError(text, "invalid IPv6 host"));
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(ParseError(text, "invalid character after IPv6 host"));
      port = after.substr(1);
      has_port = true;
    }
  } else if (size_t pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
    has_port = true;
  }
  if (host.empty()) return Fail(ParseError(text, "missing host"));
  if (!host.starts_with("[") && !ValidHostName(host)) {
    return Fail(ParseError(text, "invalid character in host name"));
  }
  if (has_port && !ValidPort(port)) return Fail(ParseError(text, "invalid port"));
  url.host = std::string(host);
  url.port = std::string(port);

  size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  if (!ValidTail(path)) return Fail(ParseError(text, "invalid character or escape in path"));
  if (!ValidTail(query)) return Fail(ParseError(text, "invalid character or escape in query"));
  url.path = std::string(path);
  url.query = std::string(query);
  return url;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (IsUnreserved(ch)) {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, static_cast<unsigned char>(ch));
    }
  }
  return out;
}

std::string PathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (IsUnreserved(ch) || ch == '$' || ch == '&' || ch == '+' || ch == ':' || ch == '=' ||
        ch == '@') {
      out += ch;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(ch));
    }
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace kelvo::http
