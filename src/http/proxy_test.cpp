#include "http/proxy.h"

#include <gtest/gtest.h>

#include "testutil/scoped_env.h"

namespace kelvo::http::detail {
namespace {

using testutil::ScopedEnv;

Url MustParse(std::string_view text) {
  Result<Url> url = ParseUrl(text);
  EXPECT_TRUE(url.has_value()) << url.error().Text();
  return url.value_or(Url{});
}

// "host:port auth" of the chosen proxy, "direct", or the error.
std::string Choice(std::string_view url, const ProxySettings& settings) {
  Result<std::optional<Proxy>> proxy = ProxyFor(MustParse(url), settings);
  if (!proxy) return proxy.error().Text();
  if (!*proxy) return "direct";
  std::string out = (*proxy)->host + ":" + (*proxy)->port;
  if (!(*proxy)->authorization.empty()) out += " " + (*proxy)->authorization;
  return out;
}

TEST(ProxyForTest, PicksTheSchemesVariableThenAllProxy) {
  const ProxySettings both{.https_proxy = "http://secure:3128",
                           .http_proxy = "http://plain:8080",
                           .all_proxy = "http://all:1"};
  const ProxySettings all_only{.all_proxy = "all.example"};
  const ProxySettings none{};
  const struct {
    std::string url;
    const ProxySettings& settings;
    std::string choice;
  } cases[] = {
      {"https://api.example.com/x", both, "secure:3128"},
      {"http://api.example.com/x", both, "plain:8080"},
      {"https://api.example.com/x", all_only, "all.example:1080"},
      {"http://api.example.com/x", all_only, "all.example:1080"},
      {"https://api.example.com/x", none, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Choice(c.url, c.settings), c.choice);
  }
}

TEST(ProxyForTest, ReadsProxyUrls) {
  const struct {
    std::string proxy;
    std::string choice;
  } cases[] = {
      {"http://proxy.lan:3128/", "proxy.lan:3128"},
      {"HTTP://proxy.lan", "proxy.lan:1080"},
      {"proxy.lan:8080", "proxy.lan:8080"},
      {"http://10.0.0.1:3128", "10.0.0.1:3128"},
      {"http://[fd00::1]:3128", "[fd00::1]:3128"},
      // "Aladdin:open sesame", decoded from its escapes.
      {"http://Aladdin:open%20sesame@proxy.lan:3128",
       "proxy.lan:3128 Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"http://user@proxy.lan:3128", "proxy.lan:3128 Basic dXNlcjo="},
      {"http://u:p@ss@proxy.lan:3128", "proxy.lan:3128 Basic dTpwQHNz"},
      {"socks5://proxy.lan:1080", "http: unsupported proxy scheme \"socks5\""},
      {"https://user:secret@proxy.lan", "http: unsupported proxy scheme \"https\""},
      {"http://user:secret@proxy lan:3128",
       "http: invalid proxy URL \"http://user:xxxxx@proxy lan:3128\""},
      {"http://proxy.lan:99999", "http: invalid proxy URL \"http://proxy.lan:99999\""},
      {"http://proxy.lan:3128/ignored/path", "proxy.lan:3128"},
      // Without a scheme, a "://" or "//" in the path shows no password.
      {"user:secret@proxy.lan:3128/a://b", "proxy.lan:3128 Basic dXNlcjpzZWNyZXQ="},
      {"user:secret@proxy lan/a://b", "http: invalid proxy URL \"user:xxxxx@proxy lan/a://b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(Choice("https://api.example.com", {.https_proxy = c.proxy}), c.choice);
  }
}

TEST(ProxyForTest, LoopbackAndNoProxyGoDirectly) {
  const struct {
    std::string url;
    std::string no_proxy;
    bool direct;
  } cases[] = {
      {"https://localhost:8443/x", "", true},
      {"https://LOCALHOST./x", "", true},
      {"https://app.localhost/x", "", true},
      {"https://127.0.0.1/x", "", true},
      {"https://127.200.3.4/x", "", true},
      {"https://[::1]:8443/x", "", true},
      {"https://128.0.0.1/x", "", false},
      {"https://[::2]/x", "", false},
      {"https://localhost.example.com/x", "", false},
      {"https://api.example.com/x", "*", true},
      {"https://api.example.com/x", "example.com", true},
      {"https://api.example.com/x", ".example.com", true},
      {"https://API.Example.COM/x", "other.org, example.com", true},
      {"https://api.example.com/x", "other.org example.com", true},
      {"https://example.com/x", ".example.com", true},
      {"https://notexample.com/x", "example.com", false},
      {"https://example.com.evil.org/x", "example.com", false},
      {"https://api.example.com/x", "api.example.co", false},
      {"https://10.1.2.3/x", "10.1.2.3", true},
      {"https://10.1.2.3/x", "10.0.0.0/8", true},
      {"https://11.1.2.3/x", "10.0.0.0/8", false},
      {"https://110.1.2.3/x", "10.0.0.0/8", false},
      {"https://10.1.2.3/x", "1.2.3", false},
      {"https://[fd00::5]/x", "fd00::/8", true},
      {"https://[fe80::5]/x", "fd00::/8", false},
      {"https://[fd00::5]/x", "[fd00::5]", true},
      {"https://10.1.2.3/x", "10.0.0.0/99", false},
  };
  const std::string proxy = "http://proxy.lan:3128";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " with no_proxy=" + c.no_proxy);
    EXPECT_EQ(Choice(c.url, {.https_proxy = proxy, .no_proxy = c.no_proxy}),
              c.direct ? "direct" : "proxy.lan:3128");
  }
}

TEST(ProxySettingsTest, LowerCaseNamesComeFirstAndHttpProxyHasNoUpperCase) {
  {
    ScopedEnv env({{"https_proxy", "lower"},
                   {"HTTPS_PROXY", "upper"},
                   {"http_proxy", nullptr},
                   {"HTTP_PROXY", "ignored"},
                   {"all_proxy", ""},
                   {"ALL_PROXY", "ALL"},
                   {"no_proxy", nullptr},
                   {"NO_PROXY", "NO"}});
    ProxySettings s = ProxySettings::FromEnvironment();
    EXPECT_EQ(s.https_proxy, "lower");
    EXPECT_EQ(s.http_proxy, "");
    EXPECT_EQ(s.all_proxy, "ALL");
    EXPECT_EQ(s.no_proxy, "NO");
  }
  {
    ScopedEnv env({{"https_proxy", ""}, {"HTTPS_PROXY", "upper"}, {"http_proxy", "plain"}});
    ProxySettings s = ProxySettings::FromEnvironment();
    EXPECT_EQ(s.https_proxy, "upper");
    EXPECT_EQ(s.http_proxy, "plain");
  }
}

}  // namespace
}  // namespace kelvo::http::detail
