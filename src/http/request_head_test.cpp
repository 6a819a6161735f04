#include "http/request_head.h"

#include <gtest/gtest.h>

namespace kelvo::http::detail {
namespace {

Url ParsedUrl(std::string_view text) {
  Result<Url> url = ParseUrl(text);
  EXPECT_TRUE(url.has_value()) << url.error().Text();
  return url.value_or(Url{});
}

TEST(RequestHeadTest, WritesTheRequestAsItGoesOnTheWire) {
  const struct {
    std::string name;
    Request request;
    HeadOptions options;
    std::string head;
  } cases[] = {
      {"GET with query and headers in order",
       {.method = "GET",
        .url = "https://api.example.com/v2/devices?parameters=102%2C200",
        .headers = {{"Accept", "application/json"}, {"X-Empty", ""}, {"authorization", "B t"}}},
       {},
       "GET /v2/devices?parameters=102%2C200 HTTP/1.1\r\nHost: api.example.com\r\n"
       "User-Agent: kelvo\r\nAccept: application/json\r\nX-Empty:\r\nauthorization: B t\r\n"
       "Connection: close\r\n\r\n"},
      {"POST without a body still has a length",
       {.method = "POST", .url = "https://127.0.0.1:8443"},
       {},
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nUser-Agent: kelvo\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"DELETE with a body",
       {.method = "DELETE", .url = "http://[::1]:8080/x", .body = "{}"},
       {},
       "DELETE /x HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: kelvo\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n"},
      {"HEAD never sends a body",
       {.method = "HEAD", .url = "http://host/x", .body = "ignored"},
       {},
       "HEAD /x HTTP/1.1\r\nHost: host\r\nUser-Agent: kelvo\r\nConnection: close\r\n\r\n"},
      {"default ports are not named",
       {.method = "GET", .url = "https://host:0443/a"},
       {},
       "GET /a HTTP/1.1\r\nHost: host\r\nUser-Agent: kelvo\r\nConnection: close\r\n\r\n"},
      {"the caller's Host and User-Agent replace ours, framing stays ours",
       {.method = "PUT",
        .url = "http://host:80/a",
        .headers = {{"user-agent", "other"},
                    {"Content-Length", "99"},
                    {"HOST", "front.example"},
                    {"Connection", "keep-alive"},
                    {"Transfer-Encoding", "chunked"}},
        .body = "abc"},
       {},
       "PUT /a HTTP/1.1\r\nuser-agent: other\r\nHOST: front.example\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\n"},
      {"absolute form through a proxy",
       {.method = "GET", .url = "http://api.example.com:8080/v1?x=1"},
       {.absolute_form = true, .proxy_authorization = "Basic dTpw"},
       "GET http://api.example.com:8080/v1?x=1 HTTP/1.1\r\nHost: api.example.com:8080\r\n"
       "User-Agent: kelvo\r\nProxy-Authorization: Basic dTpw\r\nConnection: close\r\n\r\n"},
      {"absolute form of an empty path",
       {.method = "GET", .url = "http://api.example.com"},
       {.absolute_form = true},
       "GET http://api.example.com/ HTTP/1.1\r\nHost: api.example.com\r\nUser-Agent: kelvo\r\n"
       "Connection: close\r\n\r\n"},
      {"a kept connection says nothing of it",
       {.method = "PATCH",
        .url = "https://api.example.com/v2/devices/d/points",
        .headers = {{"Connection", "close"}},
        .body = "{}"},
       {.keep_alive = true},
       "PATCH /v2/devices/d/points HTTP/1.1\r\nHost: api.example.com\r\nUser-Agent: kelvo\r\n"
       "Content-Length: 2\r\n\r\n"},
      {"kept through a proxy",
       {.method = "GET", .url = "http://api.example.com/v1"},
       {.absolute_form = true, .keep_alive = true},
       "GET http://api.example.com/v1 HTTP/1.1\r\nHost: api.example.com\r\nUser-Agent: kelvo\r\n"
       "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = RequestHead(c.request, ParsedUrl(c.request.url), c.options);
    EXPECT_EQ(head, c.head);
  }
}

TEST(RequestHeadTest, ConnectNamesHostAndPortAlways) {
  EXPECT_EQ(ConnectHead(ParsedUrl("https://api.example.com/x"), ""),
            "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n"
            "User-Agent: kelvo\r\n\r\n");
  EXPECT_EQ(ConnectHead(ParsedUrl("https://[fd00::1]:8443"), "Basic dTpw"),
            "CONNECT [fd00::1]:8443 HTTP/1.1\r\nHost: [fd00::1]:8443\r\nUser-Agent: kelvo\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

}  // namespace
}  // namespace kelvo::http::detail
