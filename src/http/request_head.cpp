#include "http/request_head.h"

#include <algorithm>

#include "http/text.h"

namespace kelvo::http::detail {
namespace {

constexpr std::string_view kUserAgent = "kelvo";

std::string_view DefaultPort(const Url& url) { return url.scheme == "https" ? "443" : "80"; }

bool HasHeader(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const Header& h) { return EqualFold(h.first, name); });
}

// The Host header's value.
std::string Authority(const Url& url) {
  std::string port = PortOf(url);
  return port == DefaultPort(url) ? url.host : url.host + ":" + port;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ':';
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
  out += "\r\n";
}

}  // namespace

std::string PortOf(const Url& url) {
  if (url.port.empty()) return std::string(DefaultPort(url));
  size_t nonzero = std::min(url.port.find_first_not_of('0'), url.port.size() - 1);
  return url.port.substr(nonzero);
}

bool SendsBody(const Request& request) {
  const std::string& m = request.method;
  if (m == "HEAD") return false;
  return !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
}

std::string RequestHead(const Request& request, const Url& url, const HeadOptions& options) {
  std::string out = request.method + " ";
  if (options.absolute_form) out += url.scheme + "://" + Authority(url);
  out += url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) out += "?" + url.query;
  out += " HTTP/1.1\r\n";

  if (!HasHeader(request, "Host")) AppendHeader(out, "Host", Authority(url));
  if (!HasHeader(request, "User-Agent")) AppendHeader(out, "User-Agent", kUserAgent);
  for (const auto& [name, value] : request.headers) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    AppendHeader(out, name, value);
  }
  if (!options.proxy_authorization.empty() && !HasHeader(request, "Proxy-Authorization")) {
    AppendHeader(out, "Proxy-Authorization", options.proxy_authorization);
  }
  if (SendsBody(request)) AppendHeader(out, "Content-Length", std::to_string(request.body.size()));
  if (!options.keep_alive) AppendHeader(out, "Connection", "close");
  out += "\r\n";
  return out;
}

std::string ConnectHead(const Url& url, std::string_view proxy_authorization) {
  const std::string authority = url.host + ":" + PortOf(url);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\n";
  AppendHeader(out, "Host", authority);
  AppendHeader(out, "User-Agent", kUserAgent);
  if (!proxy_authorization.empty()) {
    AppendHeader(out, "Proxy-Authorization", proxy_authorization);
  }
  out += "\r\n";
  return out;
}

}  // namespace kelvo::http::detail
