#include "http/proxy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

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
       "http: invalid proxy URL \"http://xxxxx:xxxxx@proxy lan:3128\""},
      {"http://proxy.lan:99999", "http: invalid proxy URL \"http://proxy.lan:99999\""},
      {"http://proxy.lan:3128/ignored/path", "proxy.lan:3128"},
      // Without a scheme, a "://" or "//" in the path shows no password.
      {"user:secret@proxy.lan:3128/a://b", "proxy.lan:3128 Basic dXNlcjpzZWNyZXQ="},
      {"user:secret@proxy lan/a://b", "http: invalid proxy URL \"xxxxx:xxxxx@proxy lan/a://b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(Choice("https://api.example.com", {.https_proxy = c.proxy}), c.choice);
  }
}

std::string Base64Decode(std::string_view text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  out.resize(static_cast<size_t>(n) -
             static_cast<size_t>(std::count(text.begin(), text.end(), '=')));
  return out;
}

// Credentials in every shape that a proxy variable may hold them: the host
// and port are found behind them, the proxy is sent them decoded, and
// neither the redacted text nor an error text shows any part of them.
TEST(ProxyForTest, CredentialsNeverShowAndTheHostIsFound) {
  const struct {
    std::string proxy;
    std::string host, port;
    std::string credentials;           // "user:password" as the proxy gets it
    std::vector<std::string> secrets;  // as written in the variable
  } cases[] = {
      {"http://Us3r:pa/ss@proxy.lan:3128", "proxy.lan", "3128", "Us3r:pa/ss", {"Us3r", "pa/ss"}},
      {"http://Us3r:1234/5678@proxy.lan",
       "proxy.lan",
       "1080",
       "Us3r:1234/5678",
       {"Us3r", "1234", "5678"}},
      {"http://Us3r:pa?ss@proxy.lan:3128/", "proxy.lan", "3128", "Us3r:pa?ss", {"Us3r", "pa?ss"}},
      {"http://Us3r:pa#ss@proxy.lan:3128", "proxy.lan", "3128", "Us3r:pa#ss", {"Us3r", "pa#ss"}},
      {"http://Us3r:p@s:s@proxy.lan:3128", "proxy.lan", "3128", "Us3r:p@s:s", {"Us3r", "p@s:s"}},
      {"http://Us3r:pa//ss@proxy.lan", "proxy.lan", "1080", "Us3r:pa//ss", {"Us3r", "pa//ss"}},
      {"http://Us3r:pa%2Fss@proxy.lan:3128",
       "proxy.lan",
       "3128",
       "Us3r:pa/ss",
       {"Us3r", "pa%2Fss"}},
      {"http://T0ken@proxy.lan:3128", "proxy.lan", "3128", "T0ken:", {"T0ken"}},
      {"http://:S3cret@proxy.lan:3128", "proxy.lan", "3128", ":S3cret", {"S3cret"}},
      {"Us3r:pa/ss@proxy.lan:3128", "proxy.lan", "3128", "Us3r:pa/ss", {"Us3r", "pa/ss"}},
      {"Us3r:pa://ss@proxy.lan:3128", "proxy.lan", "3128", "Us3r:pa://ss", {"Us3r", "pa://ss"}},
      {"HTTP://Us3r:S3cret@10.0.0.1", "10.0.0.1", "1080", "Us3r:S3cret", {"Us3r", "S3cret"}},
      {"http://Us3r:pa/ss@[fd00::1]:3128/a/b?c#d",
       "[fd00::1]",
       "3128",
       "Us3r:pa/ss",
       {"Us3r", "pa/ss"}},
      {"  http://Us3r:S3cret@proxy.lan:3128  ",
       "proxy.lan",
       "3128",
       "Us3r:S3cret",
       {"Us3r", "S3cret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Result<std::optional<Proxy>> proxy =
        ProxyFor(MustParse("https://api.example.com"), {.https_proxy = c.proxy});
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
    ASSERT_TRUE(proxy->has_value());
    EXPECT_EQ((*proxy)->host, c.host);
    EXPECT_EQ((*proxy)->port, c.port);
    ASSERT_TRUE((*proxy)->authorization.starts_with("Basic ")) << (*proxy)->authorization;
    EXPECT_EQ(Base64Decode((*proxy)->authorization.substr(6)), c.credentials);

    const std::string redacted = RedactUrl(c.proxy);
    // The same text with a host that cannot be one.
    std::string broken = c.proxy;
    broken.replace(broken.rfind(c.host), c.host.size(), "bad host");
    Result<std::optional<Proxy>> refused =
        ProxyFor(MustParse("https://api.example.com"), {.https_proxy = broken});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Text().starts_with("http: invalid proxy URL \""))
        << refused.error().Text();
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(redacted.find(secret), std::string::npos) << redacted;
      EXPECT_EQ(refused.error().Text().find(secret), std::string::npos) << refused.error().Text();
    }
  }

  const std::pair<std::string, std::string> refusals[] = {
      {"socks5://Us3r:pa/ss@proxy.lan", "http: unsupported proxy scheme \"socks5\""},
      {"http://Us3r:pa/ss@", "http: invalid proxy URL \"http://xxxxx:xxxxx@\""},
      {"http://Us3r:pa/ss@proxy.lan:99999",
       "http: invalid proxy URL \"http://xxxxx:xxxxx@proxy.lan:99999\""},
      {"http://T0ken@proxy.lan:0", "http: invalid proxy URL \"http://xxxxx@proxy.lan:0\""},
      {"Us3r:pa://ss@", "http: invalid proxy URL \"xxxxx:xxxxx@\""},
  };
  for (const auto& [text, error] : refusals) {
    EXPECT_EQ(Choice("https://api.example.com", {.https_proxy = text}), error) << text;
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
