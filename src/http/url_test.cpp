#include "http/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::http {
namespace {

struct GoodUrl {
  std::string text;
  Url parts;
  std::string written;  // String() of the parsed URL
};

TEST(ParseUrlTest, SplitsAbsoluteUrls) {
  const GoodUrl cases[] = {
      {"https://api.example.com",
       {"https", "api.example.com", "", "", ""},
       "https://api.example.com"},
      {"https://api.example.com/api",
       {"https", "api.example.com", "", "/api", ""},
       "https://api.example.com/api"},
      {"HTTPS://127.0.0.1:8443/v2/devices/abc/points?parameters=102%2C200",
       {"https", "127.0.0.1", "8443", "/v2/devices/abc/points", "parameters=102%2C200"},
       "https://127.0.0.1:8443/v2/devices/abc/points?parameters=102%2C200"},
      {"http://[::1]:80/x?", {"http", "[::1]", "80", "/x", ""}, "http://[::1]:80/x"},
      {"https://host/a#fragment", {"https", "host", "", "/a", ""}, "https://host/a"},
      {"https://host?q=1", {"https", "host", "", "", "q=1"}, "https://host?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(url->scheme, c.parts.scheme);
    EXPECT_EQ(url->host, c.parts.host);
    EXPECT_EQ(url->port, c.parts.port);
    EXPECT_EQ(url->path, c.parts.path);
    EXPECT_EQ(url->query, c.parts.query);
    EXPECT_EQ(url->String(), c.written);
  }
}

TEST(ParseUrlTest, RefusesWhatIsNotAnAbsoluteUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "url: cannot parse \"\": missing protocol scheme"},
      {"api.example.com/v2", "url: cannot parse \"api.example.com/v2\": missing protocol scheme"},
      {"://host", "url: cannot parse \"://host\": missing protocol scheme"},
      {"1http://host", "url: cannot parse \"1http://host\": missing protocol scheme"},
      {"https:/host", "url: cannot parse \"https:/host\": missing host"},
      {"https:///path", "url: cannot parse \"https:///path\": missing host"},
      {"https://:443/path", "url: cannot parse \"https://:443/path\": missing host"},
      {"https://user:secret@host/",
       "url: cannot parse \"https://xxxxx:xxxxx@host/\": user information is not allowed"},
      {"https://t0ken@host/",
       "url: cannot parse \"https://xxxxx@host/\": user information is not allowed"},
      {"user:secret@host", "url: cannot parse \"xxxxx:xxxxx@host\": missing host"},
      {"https://host:0/", "url: cannot parse \"https://host:0/\": invalid port"},
      {"https://host:65536/", "url: cannot parse \"https://host:65536/\": invalid port"},
      {"https://host:/", "url: cannot parse \"https://host:/\": invalid port"},
      {"https://host:12a/", "url: cannot parse \"https://host:12a/\": invalid port"},
      {"https://[::1/", "url: cannot parse \"https://[::1/\": invalid IPv6 host"},
      {"https://ho st/", "url: cannot parse \"https://ho st/\": invalid character in host name"},
      {"https://host/a b",
       "url: cannot parse \"https://host/a b\": invalid character or escape in path"},
      {"https://host/a%2",
       "url: cannot parse \"https://host/a%2\": invalid character or escape in path"},
      {"https://host/a%zz",
       "url: cannot parse \"https://host/a%zz\": invalid character or escape in path"},
      {"https://host/?q=\xc3\xa9",
       "url: cannot parse \"https://host/?q=\\xc3\\xa9\": invalid character or escape in query"},
      {"https://host/\r\nX-Injected: 1",
       "url: cannot parse \"https://host/\\x0d\\x0aX-Injected: 1\": invalid control character in "
       "URL"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    Result<Url> url = ParseUrl(text);
    ASSERT_FALSE(url.has_value()) << url->String();
    EXPECT_EQ(url.error().Text(), error);
  }
}

TEST(RedactUrlTest, HidesUserAndPasswordWhereverTheyEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@host:8443/a?b=c", "https://xxxxx:xxxxx@host:8443/a?b=c"},
      {"https://user:p@ss:w@rd@host/", "https://xxxxx:xxxxx@host/"},
      {"https://user:@host", "https://xxxxx:xxxxx@host"},
      {"https://:secret@host", "https://xxxxx:xxxxx@host"},
      {"ftp://user:secret@host", "ftp://xxxxx:xxxxx@host"},
      {"user:secret@host", "xxxxx:xxxxx@host"},
      {"//user:secret@host/", "//xxxxx:xxxxx@host/"},
      // A user name alone is often a token.
      {"https://t0ken@host/", "https://xxxxx@host/"},
      {"t0ken@host", "xxxxx@host"},
      // Passwords with characters that should have been escaped.
      {"http://user:pa/ss@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
      {"http://user:1234/5678@proxy", "http://xxxxx:xxxxx@proxy"},
      {"http://user:pa?ss@proxy/x", "http://xxxxx:xxxxx@proxy/x"},
      {"http://user:pa#ss@proxy", "http://xxxxx:xxxxx@proxy"},
      {"http://user:pa//ss@proxy", "http://xxxxx:xxxxx@proxy"},
      {"user:pa://ss@proxy:3128", "xxxxx:xxxxx@proxy:3128"},
      {"us er:pa ss@proxy lan", "xxxxx:xxxxx@proxy lan"},
      // A "@" in a path or query hides all before it: too much rather than
      // too little.
      {"https://host:8443/devices/a@b", "https://xxxxx:xxxxx@b"},
      {"https://host/?mail=a@c", "https://xxxxx@c"},
      // Nothing to hide.
      {"https://host:8443/devices/a%40b?x=1#y", "https://host:8443/devices/a%40b?x=1#y"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(RedactUrl(text), want) << text;
  }
}

TEST(ParseUrlTest, PathAndQueryCanBeReplaced) {
  Result<Url> url = ParseUrl("https://api.example.com:444/api?old=1");
  ASSERT_TRUE(url.has_value());
  url->path = "/v2/devices/" + PathEscape("a/b c") + "/points";
  url->query = EncodeQuery({{"parameters", {"102,200"}}});
  EXPECT_EQ(url->String(),
            "https://api.example.com:444/v2/devices/a%2Fb%20c/points?parameters=102%2C200");
  EXPECT_EQ(url->HostPort(), "api.example.com:444");
}

TEST(EncodeQueryTest, SortsKeysAndFormEncodes) {
  const std::pair<Values, std::string> cases[] = {
      {{}, ""},
      {{{"parameters", {"102,200"}}}, "parameters=102%2C200"},
      {{{"b", {"2"}}, {"a", {"1", "x y"}}, {"c", {""}}}, "a=1&a=x+y&b=2&c="},
      {{{"k&=", {"a+b/c?d%e"}}}, "k%26%3D=a%2Bb%2Fc%3Fd%25e"},
      {{{"name", {"-_.~"}}}, "name=-_.~"},
      {{{"t", {"\xc3\xa9\n"}}}, "t=%C3%A9%0A"},
      {{{"empty", {}}}, ""},
  };
  for (const auto& [values, text] : cases) {
    EXPECT_EQ(EncodeQuery(values), text);
  }
}

TEST(EscapeTest, QueryAndPathEscapesDiffer) {
  const struct {
    std::string in, query, path;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {",;%", "%2C%3B%25", "%2C%3B%25"},
      {"\xff", "%FF", "%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
  }
}

}  // namespace
}  // namespace kelvo::http
