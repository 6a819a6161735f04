/*
 * Compares, checks and trims short pieces of text such as header names, values and hosts, by ASCII
 * rules that do not depend on the locale. Functions that return a view return a part of their
 * argument, so its text must outlive the result.
 */
#include "http/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kelvo::http::detail {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsIpLiteral(std::string_view host) {
  unsigned char buffer[sizeof(in6_addr)];
  // inet_pton needs a terminating NUL, which a view does not promise. The buffer fits the longer,
  // 16-byte address.
  std::string bare(Unbracket(host));
  return inet_pton(AF_INET, bare.c_str(), buffer) == 1 ||
         (host.starts_with('[') && inet_pton(AF_INET6, bare.c_str(), buffer) == 1);
}

std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = Lower(reason[0]);
  return reason;
}

}  // namespace kelvo::http::detail
