// The client behind proxies from the environment, with a small proxy of the
// test's own in front of a real HTTPS server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"
#include "testutil/https_server.h"
#include "testutil/scoped_env.h"
#include "testutil/scripted_server.h"

namespace kelvo::http {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using testutil::Peer;
using testutil::ScopedEnv;
using namespace std::chrono_literals;

// A name in the test certificate that no resolver knows: only the proxy can
// reach it (at 127.0.0.1).
constexpr std::string_view kTunnelHost = "tunnel.kelvo.test";

// Passes bytes both ways between two sockets until either side closes.
void Relay(int a, int b, std::string pending_a_to_b) {
  // These bytes left the socket of `a` together with the request head, so poll would not report
  // them; they go out first to keep the stream in order.
  if (!pending_a_to_b.empty()) send(b, pending_a_to_b.data(), pending_a_to_b.size(), MSG_NOSIGNAL);
  char buffer[16 * 1024];
  pollfd fds[2] = {{.fd = a, .events = POLLIN, .revents = 0},
                   {.fd = b, .events = POLLIN, .revents = 0}};
  // The ten seconds start anew with each round, so they limit silence, not the length of the
  // tunnel. A timeout or a poll error ends the relay too.
  while (poll(fds, 2, 10'000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error is reported in revents though just POLLIN was asked for; the recv
      // below then gives 0 or -1, which ends the relay.
      if (fds[i].revents == 0) continue;
      ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

// An HTTP proxy: a CONNECT to any host joins the client to 127.0.0.1 at the
// port asked for (unless tunnels are refused); any other request gets an
// answer of the proxy's own. Keeps every request head it reads.
class TinyProxy {
 public:
  TinyProxy() : server_([this](Peer& peer) { Handle(peer); }) {}
  // Members are destroyed in reverse order, so refusal_, heads_ and mu_ go before server_.
  // Stopping here comes while the handler can still use them.
  ~TinyProxy() { Stop(); }

  ::testing::AssertionResult Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  // Has no scheme, so that each test can put its own scheme and user information in front.
  std::string Url() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  int Connections() const { return server_.Connections(); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // The answer to every CONNECT from now on.
  void RefuseTunnels(std::string answer) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(answer);
  }

 private:
  void Handle(Peer& peer) {
    std::string head = peer.ReadRequest();
    std::string refusal;
    {
      // The refusal is copied out so that the lock is not held while sending or relaying;
      // otherwise Heads() would block for as long as a tunnel is open.
      std::lock_guard lock(mu_);
      heads_.push_back(head);
      refusal = refusal_;
    }
    if (!head.starts_with("CONNECT ")) {
      peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nproxied!");
      return;
    }
    if (!refusal.empty()) {
      peer.Send(refusal);
      return;
    }
    // The first colon is the one in the CONNECT target, as long as the host is a name or an IPv4
    // address. From "CONNECT tunnel.kelvo.test:8443 HTTP/1.1" stoi gets "8443 HTTP/1.1..." and
    // stops at the space, giving 8443.
    size_t colon = head.find(':');
    int port = std::stoi(head.substr(colon + 1));
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      peer.Send("HTTP/1.1 200 Connection established\r\n\r\n");
      // Blocks this handler until the tunnel ends. The 200 has to go out before it, because the
      // client starts its TLS handshake once the tunnel is confirmed.
      Relay(peer.Fd(), upstream, peer.TakeBuffered());
    } else {
      peer.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
    close(upstream);
  }

  testutil::ScriptedServer server_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::string refusal_;
};

// Runs the HTTPS target and the proxy side by side. The target notes the Host header of each
// request to /record, and the proxy notes the heads it reads, so a test can tell how far a request
// came and by which way.
class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Server().Get("/record", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        hosts_.push_back(req.get_header_value("Host"));
      }
      res.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(proxy_.Start());
  }
  // Both stop before any member is destroyed: the /record handler uses mu_ and hosts_, which are
  // declared after server_ and so would go first.
  void TearDown() override {
    proxy_.Stop();
    server_.Stop();
  }

  // A client made while the environment names the proxy `proxy_url` for
  // both schemes, with `no_proxy`.
  Client ProxiedClient(const std::string& proxy_url, const char* no_proxy = nullptr) {
    // The variables have to hold just while the client is made, since it reads its proxies then.
    // The names set to nullptr are listed so that settings of the machine running the test cannot
    // change the outcome.
    ScopedEnv env({{"https_proxy", proxy_url.c_str()},
                   {"HTTPS_PROXY", nullptr},
                   {"http_proxy", proxy_url.c_str()},
                   {"all_proxy", nullptr},
                   {"ALL_PROXY", nullptr},
                   {"no_proxy", no_proxy},
                   {"NO_PROXY", nullptr}});
    return Client(ClientOptions{.timeout = 10s, .ca_file = server_.CaFile()});
  }
  std::string TargetUrl(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.Port()) + "/record";
  }
  std::vector<std::string> TargetHosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

  testutil::HttpsServer server_;
  TinyProxy proxy_;
  std::mutex mu_;
  std::vector<std::string> hosts_;
};

TEST_F(HttpProxyTest, HttpsGoesThroughAConnectTunnel) {
  // The "%40" stands for an "@" inside the password and has to be decoded before the user
  // information is put in base64.
  Client client = ProxiedClient("http://user:p%40ss@" + proxy_.Url());
  Result<Response> r = client.Do({.method = "GET", .url = TargetUrl(kTunnelHost)});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  const std::string authority = std::string(kTunnelHost) + ":" + std::to_string(server_.Port());
  // "user:p@ss" in base64.
  EXPECT_THAT(
      proxy_.Heads(),
      ElementsAre("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                  "\r\nUser-Agent: kelvo\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n"));
  // The request inside the tunnel names the target and its port, not the proxy or 127.0.0.1.
  EXPECT_THAT(TargetHosts(), ElementsAre(authority));
}

// The proxy joins any name to the same server, so the tunnel itself succeeds. The handshake inside
// it then fails, since the certificate does not cover this name, and no request reaches the
// target.
TEST_F(HttpProxyTest, TunnelledServerMustProveTheName) {
  Client client = ProxiedClient("http://" + proxy_.Url());
  const std::string url = TargetUrl("other.kelvo.test");
  Result<Response> r = client.Do({.method = "GET", .url = url});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": SSL certificate problem: hostname mismatch");
  EXPECT_THAT(TargetHosts(), ElementsAre());
}

// The host needs no resolving and no server of its own: the proxy gets the whole URL in the
// request line and answers by itself, which the body "proxied!" proves.
TEST_F(HttpProxyTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
  Client client = ProxiedClient("http://" + proxy_.Url());
  Result<Response> r = client.Do({.method = "GET", .url = "http://api.kelvo.test:8080/v1?x=1"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "proxied!");
  EXPECT_THAT(proxy_.Heads(), ElementsAre("GET http://api.kelvo.test:8080/v1?x=1 HTTP/1.1\r\n"
                                          "Host: api.kelvo.test:8080\r\nUser-Agent: kelvo\r\n"
                                          "\r\n"));
}

TEST_F(HttpProxyTest, ProxyFailuresNameTheRequest) {
  proxy_.RefuseTunnels(
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nlogin");
  const std::string url = TargetUrl(kTunnelHost);
  const struct {
    std::string proxy;
    std::string error;
  } cases[] = {
      {"http://" + proxy_.Url(), "http: proxy answered CONNECT with status 407"},
      {"socks5://" + proxy_.Url(), "http: unsupported proxy scheme \"socks5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Result<Response> r = ProxiedClient(c.proxy).Do({.method = "GET", .url = url});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": " + c.error);
  }
  // Just the refused CONNECT reached the proxy; the socks5 URL failed before any connection was
  // made.
  EXPECT_EQ(proxy_.Connections(), 1);
  EXPECT_THAT(TargetHosts(), ElementsAre());
}

TEST_F(HttpProxyTest, CredentialsReachOnlyTheProxy) {
  proxy_.RefuseTunnels("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  const std::string url = TargetUrl(kTunnelHost);
  // The passwords hold "/", "#", "?" and "@", which would cut the URL at the wrong place if the
  // user information did not run to the last "@": "Us3r:1234/5678@" could pass for host Us3r at
  // port 1234. A user without a password still gets the colon, as in "T0ken:".
  const struct {
    std::string proxy;
    std::string authorization;
  } cases[] = {
      // "Us3r:pa/ss", "Us3r:1234/5678", "T0ken:" and "Us3r:p@s#s?" in base64.
      {"http://Us3r:pa/ss@" + proxy_.Url(), "Basic VXMzcjpwYS9zcw=="},
      {"http://Us3r:1234/5678@" + proxy_.Url() + "/", "Basic VXMzcjoxMjM0LzU2Nzg="},
      {"T0ken@" + proxy_.Url(), "Basic VDBrZW46"},
      {"http://Us3r:p@s#s?@" + proxy_.Url(), "Basic VXMzcjpwQHMjcz8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Result<Response> r = ProxiedClient(c.proxy).Do({.method = "GET", .url = url});
    ASSERT_FALSE(r.has_value());
    // Compares the whole text, so a credential showing up in the error would fail the test.
    EXPECT_EQ(r.error().Text(),
              "Get \"" + url + "\": http: proxy answered CONNECT with status 407");
    // The heads pile up over the cases, so the last one belongs to this case.
    std::vector<std::string> heads = proxy_.Heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_THAT(heads.back(), HasSubstr("\r\nProxy-Authorization: " + c.authorization + "\r\n"));
  }
  // One connection per case, as each case makes a client of its own and a refused CONNECT is not
  // tried again.
  EXPECT_EQ(proxy_.Connections(), 4);
}

TEST_F(HttpProxyTest, LoopbackAndNoProxyHostsGoDirectly) {
  Client client = ProxiedClient("http://" + proxy_.Url());
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    Result<Response> r = client.Do({.method = "GET", .url = TargetUrl(host)});
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }

  // Directly, the name cannot be resolved: only the proxy knows it.
  Client bypassing = ProxiedClient("http://" + proxy_.Url(), "example.org,.kelvo.test");
  // The entry ".kelvo.test" covers tunnel.kelvo.test and stands second in the list, so the match
  // also depends on the list being split at the comma.
  const std::string url = TargetUrl(kTunnelHost);
  Result<Response> r = bypassing.Do({.method = "GET", .url = url});
  ASSERT_FALSE(r.has_value());
  // Depending on the machine, the resolver either reports the name as unknown or stays silent
  // until the client's 10 s limit runs out.
  EXPECT_THAT(r.error().Text(),
              AnyOf(Eq("Get \"" + url + "\": Could not resolve host: " + std::string(kTunnelHost)),
                    HasSubstr("Operation timed out")));
  // Counts for both clients: neither the loopback requests nor the bypassing one touched the
  // proxy.
  EXPECT_EQ(proxy_.Connections(), 0);
}

}  // namespace
}  // namespace kelvo::http
