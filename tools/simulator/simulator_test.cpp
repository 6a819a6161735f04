/*
 * Runs the simulator over real TLS connections and a real broker, and tests its heater model,
 * fault list and request classifier on their own. The SimulatorTest fixture starts a broker and a
 * Simulator, points the service's own clients at them, and injects faults through the HTTP
 * controls or AddFault. The tests then compare what the clients report with the lines the
 * simulator logged, which show how many requests and token refreshes took place. Start must come
 * before any client is made, because the port and the CA file exist only from then on. Heater
 * physics are tested apart from the server, on a clock that the test moves by hand.
 */
#include "tools/simulator/simulator.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/proxy_client.h"
#include "http/client.h"
#include "hub/token_loader.h"
#include "internal/config/config.h"
#include "internal/myuplink/client.h"
#include "internal/myuplink/points.h"
#include "testutil/broker.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"
#include "tools/simulator/stats.h"

namespace kelvo::simulator {
namespace {

using namespace std::chrono_literals;
using internal::myuplink::Mode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects the simulator's log lines.
class Lines {
 public:
  // The returned callback keeps a pointer to this object, so the Lines must outlive the simulator
  // that logs into it. The lock is needed because lines may arrive from the simulator's threads
  // while the test reads.
  LineLog Log() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Waits up to `timeout` for a line with `text` (the simulator may log an
  // answer just after sending it).
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate searches from the first line at each wake-up, so a line logged before the call
    // counts too and no notification can be missed. The result is false if the time runs out
    // without a match.
    return cv_.wait_for(lock, timeout, [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Counts lines that contain the text, not occurrences, and does not wait. Where a line may be
  // logged after the answer, call WaitFor first, or the count may be one short.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// TLS connections made by hand, so that a test chooses whether a session is
// resumed and sees when the server closes a kept connection.
class TlsClient {
 public:
  explicit TlsClient(const std::string& ca_file) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    // With peer verification on, the handshake fails unless the server's certificate chains to the
    // CA loaded above, so Connected() also proves that the CA file works.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT);
  }
  ~TlsClient() { SSL_CTX_free(ctx_); }

  class Connection {
   public:
    // Connects and shakes hands in the constructor; failures are reported through Connected()
    // alone. Check that before any other method, since a refused TCP connection leaves ssl_ null.
    Connection(SSL_CTX* ctx, int port, SSL_SESSION* resume) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      timeval timeout{.tv_sec = 10, .tv_usec = 0};
      // Bounds each blocking read, the handshake's included, so that a silent server makes the
      // test fail instead of hanging it.
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
      ssl_ = SSL_new(ctx);
      // Chain verification alone would accept any certificate from this CA. This also requires the
      // certificate to be issued for the address 127.0.0.1.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
      SSL_set_fd(ssl_, fd_);
      // The session has to be set before SSL_connect, because the client offers it in its first
      // handshake message. The server may still decline it and do a full handshake; Reused() tells
      // which happened.
      if (resume != nullptr) SSL_set_session(ssl_, resume);
      connected_ = SSL_connect(ssl_) == 1;
    }
    ~Connection() {
      if (ssl_ != nullptr) SSL_free(ssl_);
      if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return connected_; }
    bool Reused() const { return SSL_session_reused(ssl_) == 1; }
    // The session to resume on a later connection (owned by the caller).
    SSL_SESSION* Session() const { return SSL_get1_session(ssl_); }

    // Sends `request` and reads one answer: its head and a body of its
    // Content-Length. Empty when the connection ends first.
    std::string Exchange(const std::string& request) {
      if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
      std::string in;
      // npos means that the end of the head has not been seen yet. Once it has, want is the full
      // length of the answer and the loop reads until that many bytes are in.
      size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        char buf[4096];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) return "";
        in.append(buf, n);
        size_t head_end = in.find("\r\n\r\n");
        if (want == std::string::npos && head_end != std::string::npos) {
          size_t length = 0;
          // The position check keeps a "Content-Length: " inside the body from being taken for the
          // header. Without the header, as an answer with no body may be, the length stays 0.
          if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
            length = std::stoul(in.substr(at + 16));
          }
          // The 4 is the blank line that ends the head. With head_end at 96 and a body of 9 bytes,
          // want is 96 + 4 + 9 = 109.
          want = head_end + 4 + length;
        }
      }
      return in;
    }
    // Waits up to the socket's 10 s for the server to end the connection;
    // false when it is still open by then.
    bool WaitClosed() {
      char buf[256];
      errno = 0;
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return false;
      int error = SSL_get_error(ssl_, n);
      return !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

   private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
  };

  // Without a session to resume, the connection does a full handshake. The connection takes its
  // own reference to the session, so the caller may free its reference as soon as this returns.
  std::unique_ptr<Connection> Connect(int port, SSL_SESSION* resume = nullptr) {
    return std::make_unique<Connection>(ctx_, port, resume);
  }

 private:
  SSL_CTX* ctx_;
};

// Has no "Connection" header: HTTP/1.1 connections persist by default, so it is up to the server
// whether the connection stays open.
std::string Get(const std::string& path, const std::string& access_token) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + access_token +
         "\r\n\r\n";
}

std::vector<std::string> RequestedPoints() {
  return {internal::myuplink::kRequestedPoints.begin(), internal::myuplink::kRequestedPoints.end()};
}

// The simulator on a free port with a real broker, frozen heaters, and the
// service's own clients pointed at it, trusting only the CA file it wrote.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broker comes first because the simulator needs its address and connects to it in
    // Start().
    ASSERT_TRUE(broker_.Start());
    Options o;
    o.http_port = 0;
    o.broker_uri = broker_.Uri();
    // Frozen heaters keep their values between a write and the read that checks it, however long
    // the requests take.
    o.time_scale = 0;
    // Far longer than the 300 ms client time-out of the hang test, so the client gives up first,
    // yet short enough to bound a stalled request that nothing releases.
    o.hang_for = 10s;
    o.ca_out = dir_.File("ca.pem");
    o.log = lines_.Log();
    sim_ = std::make_unique<Simulator>(o);
    auto started = sim_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }

  void TearDown() override { sim_->Stop(); }

  // Short pauses and time-outs keep the retry tests quick: an attempt that gets no reply costs
  // about a second, and the next follows 50 ms later. The resource name comes back in the reply
  // topic as "rn:kelvo".
  hub::TokenLoaderConfig LoaderConfig(int attempts) {
    hub::TokenLoaderConfig c;
    c.resource_name = "kelvo";
    c.broker_address = broker_.Uri();
    c.attempts = attempts;
    c.pause = 50ms;
    c.reply_timeout = 1s;
    c.transport.start_fail_retry_count = 2;
    c.transport.retry_unit = 10ms;
    c.transport.connect_timeout = 5s;
    c.transport.subscribe_timeout = 5s;
    return c;
  }

  // The myUplink client as the service makes it, with no access token yet
  // and the simulator's demo refresh token.
  std::shared_ptr<internal::myuplink::Client> MakeClient(Duration timeout = 10s) {
    // The configuration is read from a defaults file under the work directory, so the file has to
    // be written before Load(). The simulator must be running by then, as BaseUrl() holds the port
    // it picked.
    std::filesystem::create_directories(dir_.File("work/defaults"));
    nlohmann::json defaults = {{"log_level", "info"},
                               {"my_uplink_url", sim_->BaseUrl()},
                               {"my_uplink_access_token", ""},
                               {"my_uplink_refresh_token", "sim-refresh-token"},
                               {"my_uplink_token_expiry", ""}};
    dir_.WriteFile("work/defaults/config.json", defaults.dump(1, '\t'));
    config_ = internal::config::NewConfigService(dir_.File("work"));
    EXPECT_TRUE(config_->Load().has_value());
    auto proxy = auth::NewProxyClient({.partner_code = "kelvo",
                                       .token = "sim-hub-token",
                                       .url = sim_->BaseUrl(),
                                       .timeout = 10s,
                                       .ca_file = dir_.File("ca.pem")});
    // The time-out parameter applies to API calls only; the proxy client above keeps its 10 s, so
    // a short value does not cut off token refreshes.
    return internal::myuplink::NewClient(proxy, config_,
                                         {.timeout = timeout, .ca_file = dir_.File("ca.pem")});
  }

  // POSTs to one of the simulator's controls; the status.
  long Control(const std::string& path_and_query) {
    http::Client http({.timeout = 10s, .ca_file = dir_.File("ca.pem")});
    auto res = http.Do({.method = "POST", .url = sim_->BaseUrl() + path_and_query});
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    // 0 is no HTTP status, so a request that got no answer also fails the caller's comparison.
    return res ? res->status : 0;
  }

  // Counts successful refreshes since the simulator started, the first token fetch included. A
  // client that has refreshed once after a 401 therefore gives 2, not 1.
  int Refreshes() const { return lines_.Count("POST /api/control/edge/proxy/refresh -> 200"); }

  // GET /sim/stats.
  nlohmann::json ReadStats() {
    http::Client http({.timeout = 10s, .ca_file = dir_.File("ca.pem")});
    auto res = http.Do({.method = "GET", .url = sim_->BaseUrl() + "/sim/stats"});
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    // A null result makes the caller's comparisons fail instead of crashing the test. Parsing with
    // exceptions off does not throw on a malformed body either.
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Takes a token straight from the simulator object instead of through the proxy, so it adds
  // nothing to the "token" figure that the statistics test expects to be 0.
  std::string AccessToken() {
    return nlohmann::json::parse(sim_->IssueTokens())["access_token"].get<std::string>();
  }

  // Members are destroyed in reverse order, so sim_ goes before lines_, which its log callback
  // points into, and before the broker and the directory it uses. Keep sim_ declared after them.
  testutil::LogCapture logs_;
  testutil::TempDir dir_;
  testutil::Broker broker_;
  Lines lines_;
  std::unique_ptr<Simulator> sim_;
  std::shared_ptr<internal::config::Service> config_;
};

TEST_F(SimulatorTest, AnswersTheHubTokenRequestOverTheBroker) {
  auto token = hub::NewTokenLoader(LoaderConfig(1))->Load();

  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(*token, "sim-hub-token");
  const std::string answered =
      "bus cmd.skyrelay.get_auth_token from \"kelvo\" -> "
      "evt.skyrelay.auth_token_report to pt:j1/mt:rsp/rt:app/rn:kelvo/ad:1";
  EXPECT_TRUE(lines_.WaitFor(answered, std::chrono::seconds(10))) << lines_.All();
  // Together with the single attempt allowed above, this shows that one request led to exactly one
  // answer.
  EXPECT_EQ(lines_.Count(answered), 1) << lines_.All();
}

// The fault swallows one request: the first attempt runs into the 1 s reply time-out, and the
// second finds the fault used up and gets the token.
TEST_F(SimulatorTest, SilentBusFaultMakesTheLoaderRetry) {
  ASSERT_TRUE(
      sim_->AddFault({.mode = FaultMode::kHang, .target = FaultTarget::kBus, .remaining = 1})
          .has_value());

  auto token = hub::NewTokenLoader(LoaderConfig(2))->Load();

  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(*token, "sim-hub-token");
  EXPECT_EQ(lines_.Count("-> no answer [fault hang]"), 1) << lines_.All();
  // The simulator writes its line once the answer is out: the loader may
  // have it first.
  const std::string answered = "-> evt.skyrelay.auth_token_report";
  EXPECT_TRUE(lines_.WaitFor(answered, std::chrono::seconds(10))) << lines_.All();
  EXPECT_EQ(lines_.Count(answered), 1) << lines_.All();
}

// Two attempts are allowed and the fault covers one request, so a second attempt would have
// fetched the token. The failure shows that the loader gives up at once on a reply of the wrong
// type.
TEST_F(SimulatorTest, ErrorReportOnTheBusIsTheWrongType) {
  ASSERT_TRUE(
      sim_->AddFault({.mode = FaultMode::kServerError, .target = FaultTarget::kBus, .remaining = 1})
          .has_value());

  auto token = hub::NewTokenLoader(LoaderConfig(2))->Load();

  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Text(),
            "token loader: wrong message type receiced, expected evt.skyrelay.auth_token_report, "
            "got evt.error.report");
}

TEST_F(SimulatorTest, WritesTheCaFileThatTheClientsTrust) {
  EXPECT_EQ(dir_.ReadFile("ca.pem"), sim_->CaPem());
  EXPECT_THAT(sim_->CaPem(), HasSubstr("-----BEGIN CERTIFICATE-----"));
}

TEST_F(SimulatorTest, ListsDevicesWritesAPointAndReadsItBack) {
  auto client = MakeClient();

  auto systems = client->GetSystems();
  ASSERT_TRUE(systems.has_value()) << systems.error().Text();
  std::vector<std::string> ids;
  for (const auto& s : systems->systems) {
    for (const auto& d : s.devices) {
      ids.push_back(d.id);
      EXPECT_TRUE(d.IsConnected());
      EXPECT_FALSE(d.product.serial_number.empty());
    }
  }
  EXPECT_THAT(ids, ElementsAre("sim-heater-1", "sim-heater-2", "sim-heater-3"));
  // Three heaters in two systems: one system holds more than one device, so the nested loop above
  // is needed to collect them all.
  EXPECT_EQ(systems->systems.size(), 2u);
  // The first request had no access token: it was fetched through the proxy
  // with the hub token and saved.
  EXPECT_EQ(Refreshes(), 1) << lines_.All();
  EXPECT_THAT(config_->GetMyUplinkAccessToken(), ::testing::StartsWith("sim-at-"));

  // Off as the service writes it: external mode without power.
  ASSERT_TRUE(
      client->SetPoints("sim-heater-1", {{"500", int64_t{8}}, {"517", int64_t{0}}, {"527", 61.5}})
          .has_value());
  // The line of a request is in the log by the time its answer is in.
  EXPECT_EQ(lines_.Count("PATCH /v2/devices/sim-heater-1/points -> 204"), 1) << lines_.All();
  auto points = client->GetPoints("sim-heater-1", RequestedPoints());
  ASSERT_TRUE(points.has_value()) << points.error().Text();
  internal::myuplink::Points p = points->Points();
  EXPECT_EQ(p.mode, Mode::kExternal);
  EXPECT_EQ(p.current_mode, Mode::kExternal);
  EXPECT_EQ(p.requested_power, 0);
  // Mode 8 in point 500 is external control, and 0 in point 517 asks for no power. Only the two
  // together count as off; the mode by itself still reads as external.
  EXPECT_EQ(p.EffectiveMode(), Mode::kOff);
  EXPECT_EQ(p.target_setpoint, 61.5);
  EXPECT_EQ(p.serial_number, "SIM000101");
  // Time is frozen here, so the heater's state must follow from the written points at once and not
  // from a later step of the model.
  EXPECT_FALSE(p.heater_enabled);
  EXPECT_EQ(p.momentary_power, 0);
  EXPECT_EQ(points->points.size(), 13u);

  // Another heater is not touched by the write.
  auto other = client->GetPoints("sim-heater-2", RequestedPoints());
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ(other->Points().mode, Mode::kEco);
  // Still 1 after five API calls by the same client: the saved token is reused, not fetched for
  // each request.
  EXPECT_EQ(Refreshes(), 1);
}

// Point 500 could be written by itself, but it travels with the read-only 528. If points were
// applied one at a time, 500 might already have changed when 528 is refused, so the mode is read
// back.
TEST_F(SimulatorTest, RefusedWriteChangesNothing) {
  auto client = MakeClient();

  auto written = client->SetPoints("sim-heater-1", {{"500", int64_t{3}}, {"528", 30.0}});

  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().Text(), HasSubstr("status code 400"));
  EXPECT_THAT(written.error().Text(), HasSubstr("point 528 is not writable"));
  auto points = client->GetPoints("sim-heater-1", RequestedPoints());
  ASSERT_TRUE(points.has_value()) << points.error().Text();
  EXPECT_EQ(points->Points().mode, Mode::kNormal);
}

// The first ping fetches the token, so the refresh counted later is due to the fault alone. The
// fault's target is the API by default, which leaves the proxy free to answer the refresh.
TEST_F(SimulatorTest, InjectedUnauthorizedIsRefreshedOnceThenSucceeds) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Ping().has_value());
  ASSERT_EQ(Refreshes(), 1);

  ASSERT_EQ(Control("/sim/fail?mode=401&count=1"), 200);
  auto ping = client->Ping();

  ASSERT_TRUE(ping.has_value()) << ping.error().Text();
  EXPECT_EQ(Refreshes(), 2);
  // The count covers the whole log, so it also shows that the first ping fetched its token before
  // calling the API, not after a 401.
  EXPECT_EQ(lines_.Count("GET /v2/protected-ping -> 401"), 1) << lines_.All();
}

// Without a count the fault stays until /sim/ok, so the retry after the refresh gets a 401 too.
// The total of 2 refreshes, one at the start and one here, shows that the client does not loop.
TEST_F(SimulatorTest, LastingUnauthorizedFailsAfterOneRefresh) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Ping().has_value());

  ASSERT_EQ(Control("/sim/fail?mode=401"), 200);
  auto ping = client->Ping();

  ASSERT_FALSE(ping.has_value());
  EXPECT_THAT(ping.error().Text(), HasSubstr("request failed with status code 401"));
  EXPECT_EQ(Refreshes(), 2);

  ASSERT_EQ(Control("/sim/ok"), 200);
  EXPECT_TRUE(client->Ping().has_value());
}

// Unlike an injected 401, the token itself has become invalid, so repeating the request with the
// old one would be refused again. The ping succeeds only if the client picks up the new token.
TEST_F(SimulatorTest, RevokedTokenIsRefusedAndRenewed) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Ping().has_value());
  std::string first = config_->GetMyUplinkAccessToken();

  ASSERT_EQ(Control("/sim/revoke"), 200);
  auto ping = client->Ping();

  ASSERT_TRUE(ping.has_value()) << ping.error().Text();
  EXPECT_EQ(Refreshes(), 2);
  EXPECT_NE(config_->GetMyUplinkAccessToken(), first);
  EXPECT_EQ(lines_.Count("(unknown or expired)"), 1) << lines_.All();
}

TEST_F(SimulatorTest, UnknownBearerTokenIsRefused) {
  http::Client http({.timeout = 10s, .ca_file = dir_.File("ca.pem")});
  // No header at all, a token in the simulator's format that it did not issue, and the hub token,
  // which is valid for the proxy but not for the API.
  for (std::string auth : {"", "Bearer sim-at-1-00000000", "Bearer sim-hub-token"}) {
    SCOPED_TRACE(auth);
    http::Request req{.method = "GET", .url = sim_->BaseUrl() + "/v2/systems/me"};
    if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
    auto res = http.Do(req);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status, 401);
  }
}

// The status tells the two refusals apart: a wrong hub token gives 401, as the caller is not let
// in, while a wrong refresh token from an accepted caller gives 400.
TEST_F(SimulatorTest, ProxyRequiresTheHubTokenAndItsRefreshToken) {
  auto proxy = [&](std::string hub_token) {
    return auth::NewProxyClient({.partner_code = "kelvo",
                                 .token = std::move(hub_token),
                                 .url = sim_->BaseUrl(),
                                 .timeout = 10s,
                                 .ca_file = dir_.File("ca.pem")});
  };

  auto wrong_hub = proxy("other")->ExchangeRefreshToken("sim-refresh-token");
  ASSERT_FALSE(wrong_hub.has_value());
  EXPECT_THAT(wrong_hub.error().Text(), HasSubstr("received status code: 401"));

  auto wrong_refresh = proxy("sim-hub-token")->ExchangeRefreshToken("other");
  ASSERT_FALSE(wrong_refresh.has_value());
  EXPECT_THAT(wrong_refresh.error().Text(), HasSubstr("received status code: 400"));

  // The proxy takes an authorization code it has never seen. The answer carries the configured
  // refresh token, and the 3600 is the default token_ttl in seconds.
  auto code = proxy("sim-hub-token")->ExchangeAuthorizationCode("any-code");
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(code->refresh_token, "sim-refresh-token");
  EXPECT_EQ(code->expires_in, 3600);
  EXPECT_THAT(code->access_token, ::testing::StartsWith("sim-at-"));
}

// The calls for sim-heater-1 in between must neither fail nor use up the count. Each failing call
// takes one of the two, which also shows that the client does not repeat a request after a 500: a
// repeat would spend both in the first round.
TEST_F(SimulatorTest, ServerErrorsCountDownForOneDevice) {
  auto client = MakeClient();
  ASSERT_EQ(Control("/sim/fail?mode=500&device=sim-heater-3&count=2"), 200);

  for (int i = 0; i < 2; ++i) {
    auto failed = client->GetDevice("sim-heater-3");
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().Text(), HasSubstr("status code 500"));
    EXPECT_TRUE(client->GetDevice("sim-heater-1").has_value());
  }
  EXPECT_TRUE(client->GetDevice("sim-heater-3").has_value());
}

// The fault covers one request, so a client that repeated the call itself would have succeeded.
// The error reaching the caller shows that it does not.
TEST_F(SimulatorTest, TooManyRequestsIsAnswered) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Ping().has_value());
  ASSERT_EQ(Control("/sim/fail?mode=429&count=1"), 200);

  auto systems = client->GetSystems();

  ASSERT_FALSE(systems.has_value());
  EXPECT_THAT(systems.error().Text(), HasSubstr("status code 429"));
  EXPECT_TRUE(client->GetSystems().has_value());
}

// A disconnect is a state of the heater, not a failed request: the device is still answered
// normally and only its connection state changes. It is not used up by reads and lasts until
// /sim/ok.
TEST_F(SimulatorTest, DisconnectedHeaterReportsItUntilOk) {
  auto client = MakeClient();
  ASSERT_EQ(Control("/sim/fail?mode=disconnect&device=sim-heater-2"), 200);

  auto two = client->GetDevice("sim-heater-2");
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_FALSE(two->IsConnected());
  EXPECT_EQ(two->connection_state, "Disconnected");
  auto one = client->GetDevice("sim-heater-1");
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->IsConnected());

  ASSERT_EQ(Control("/sim/ok?device=sim-heater-2"), 200);
  auto again = client->GetDevice("sim-heater-2");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->IsConnected());
}

TEST_F(SimulatorTest, HangOutlastsTheClientsTimeOutUntilReleased) {
  // The ping comes before the fault so that the token is already there, and the request that
  // stalls is the read of the points and not a token fetch.
  auto client = MakeClient(/*timeout=*/300ms);
  ASSERT_TRUE(client->Ping().has_value());
  ASSERT_EQ(Control("/sim/fail?mode=hang&device=sim-heater-1&count=1"), 200);

  auto hung = client->GetPoints("sim-heater-1", RequestedPoints());

  ASSERT_FALSE(hung.has_value());
  EXPECT_THAT(hung.error().Text(), HasSubstr("client: failed to execute request"));
  // Lets go of the request that is still stalled in the simulator, which would otherwise wait out
  // its 10 s after the client has left.
  ASSERT_EQ(Control("/sim/ok"), 200);
  EXPECT_TRUE(client->GetPoints("sim-heater-1", RequestedPoints()).has_value());
}

// A fault that is malformed or does not fit its target gives 400; a well-formed one for a device
// that does not exist gives 404.
TEST_F(SimulatorTest, ControlsRefuseBadFaults) {
  EXPECT_EQ(Control("/sim/fail?mode=teapot"), 400);
  EXPECT_EQ(Control("/sim/fail?mode=401&target=bus"), 400);
  EXPECT_EQ(Control("/sim/fail?mode=500&count=0"), 400);
  EXPECT_EQ(Control("/sim/fail?mode=500&device=nope"), 404);
  EXPECT_EQ(Control("/sim/ok?device=nope"), 404);
}

TEST_F(SimulatorTest, KeepsConnectionsOpenResumesSessionsAndCountsWhatItSaw) {
  TlsClient tls(dir_.File("ca.pem"));
  const std::string token = AccessToken();

  // Two requests on one connection: neither answer closes it.
  auto first = tls.Connect(sim_->Port());
  ASSERT_TRUE(first->Connected());
  // Exchanging data also prepares the resumption below: with TLS 1.3 the session ticket comes
  // after the handshake and is taken in while reading. A session fetched right after connecting
  // might not be resumable.
  for (const std::string path : {"/v2/devices/sim-heater-1", "/v2/devices/sim-heater-2/points"}) {
    SCOPED_TRACE(path);
    std::string answer = first->Exchange(Get(path, token));
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("Connection: close")));
  }
  EXPECT_FALSE(first->Reused());

  // A second connection resumes the first one's session, and a third the
  // second's (a ticket is good for one resumption).
  SSL_SESSION* session = first->Session();
  ASSERT_NE(session, nullptr);
  auto second = tls.Connect(sim_->Port(), session);
  SSL_SESSION_free(session);
  ASSERT_TRUE(second->Connected());
  EXPECT_TRUE(second->Reused());
  EXPECT_THAT(second->Exchange(Get("/v2/devices/sim-heater-2/points", token)),
              ::testing::StartsWith("HTTP/1.1 200"));
  // The Content-Length must match the body {"500":3} exactly, 9 bytes. With a smaller figure the
  // rest would be read as the start of another request; with a larger one the server would wait
  // for more.
  EXPECT_THAT(second->Exchange("PATCH /v2/devices/sim-heater-1/points HTTP/1.1\r\n"
                               "Host: 127.0.0.1\r\nAuthorization: Bearer " +
                               token +
                               "\r\nContent-Type: application/json\r\n"
                               "Content-Length: 9\r\n\r\n{\"500\":3}"),
              ::testing::StartsWith("HTTP/1.1 204"));
  session = second->Session();
  ASSERT_NE(session, nullptr);
  auto third = tls.Connect(sim_->Port(), session);
  SSL_SESSION_free(session);
  ASSERT_TRUE(third->Connected());
  EXPECT_TRUE(third->Reused());
  EXPECT_THAT(third->Exchange(Get("/v2/systems/me", token)), ::testing::StartsWith("HTTP/1.1 200"));

  // Reading the figures twice (each over a connection of its own) leaves
  // them as they were.
  ReadStats();
  nlohmann::json stats = ReadStats();
  // The total is 1 systems + 1 device + 2 points + 1 patch = 5. Control requests are counted apart
  // from it, and the second read counts itself, which makes 2.
  EXPECT_EQ(stats["requests"],
            nlohmann::json::parse(R"({"total":5,"ping":0,"systems":1,"device":1,"points":2,)"
                                  R"("patch":1,"token":0,"control":2,"other":0})"));
  // Only reads of points are counted per device, so the PATCH and the plain device request for
  // sim-heater-1 leave no entry for it.
  EXPECT_EQ(stats["points_by_device"], nlohmann::json::parse(R"({"sim-heater-2":2})"));
  // The three connections made by hand, 1 full and 2 resumed handshakes. The connections that
  // carried the statistics requests are left out.
  EXPECT_EQ(stats["connections"], 3);
  EXPECT_EQ(stats["handshakes"], nlohmann::json::parse(R"({"full":1,"resumed":2})"));
}

TEST(SimulatorKeepAliveTest, ClosesAnIdleConnectionAfterItsLimitOrAtOnceWhenOff) {
  const struct {
    std::chrono::seconds keep_alive;
    bool says_close;
    std::chrono::milliseconds min_open, max_open;
  } cases[] = {
      {1s, false, 900ms, 5s},
      {0s, true, 0ms, 900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep_alive.count());
    testutil::TempDir dir;
    Options o;
    o.http_port = 0;
    o.keep_alive = c.keep_alive;
    o.ca_out = dir.File("ca.pem");
    // An empty callback would send the lines to standard output, so one that discards them is
    // given.
    o.log = [](std::string_view) {};
    Simulator sim(o);
    ASSERT_TRUE(sim.Start().has_value());
    std::string token = nlohmann::json::parse(sim.IssueTokens())["access_token"].get<std::string>();
    TlsClient tls(dir.File("ca.pem"));
    auto connection = tls.Connect(sim.Port());
    ASSERT_TRUE(connection->Connected());

    std::string answer = connection->Exchange(Get("/v2/devices/sim-heater-1", token));
    auto answered = std::chrono::steady_clock::now();

    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, c.says_close) << answer;
    EXPECT_TRUE(connection->WaitClosed());
    auto open = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(open, c.min_open);
    EXPECT_LT(open, c.max_open);
  }
}

// Method and path decide together: a PATCH on a device or a GET on the refresh path is "other",
// and so is a path with an empty device id or with extra text after "points".
TEST(StatsTest, TellsRequestKindsApart) {
  const struct {
    std::string method, path, kind;
  } cases[] = {
      {"GET", "/v2/protected-ping", "ping"},
      {"GET", "/v2/systems/me", "systems"},
      {"GET", "/v2/devices/sim-heater-1", "device"},
      {"GET", "/v2/devices/sim-heater-1/points", "points"},
      {"PATCH", "/v2/devices/sim-heater-1/points", "patch"},
      {"POST", "/api/control/edge/proxy/refresh", "token"},
      {"POST", "/api/control/edge/proxy/auth-code", "token"},
      {"GET", "/sim/stats", "control"},
      {"POST", "/sim/fail", "control"},
      {"PATCH", "/v2/devices/sim-heater-1", "other"},
      {"GET", "/v2/devices/sim-heater-1/pointsx", "other"},
      {"GET", "/v2/devices/", "other"},
      {"GET", "/v2/devices//points", "other"},
      {"GET", "/api/control/edge/proxy/refresh", "other"},
      {"GET", "/", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestKind(c.method, c.path), c.kind) << c.method << " " << c.path;
  }
}

// The heater model on a clock the test moves.
class FleetTest : public ::testing::Test {
 protected:
  // The fleet reads now_ through a callback that points to the fixture. Advancing now_ is all a
  // test does to let time pass; the next call on the fleet works out what has changed since. The
  // tank is fixed at 80 L because the expected temperatures depend on it.
  Fleet MakeFleet(HeaterSetup setup, double time_scale = 1) {
    setup.id = "h";
    setup.tank_litres = 80;
    return Fleet({setup}, time_scale, [this] { return now_; });
  }
  // The heater's points as the service reads them.
  internal::myuplink::Points Read(Fleet& fleet) {
    // No list means all points. The answer goes through JSON text and the service's own decoder,
    // so these tests also check that the service can read what the model produces.
    auto json = fleet.Points("h", std::nullopt);
    EXPECT_TRUE(json.has_value());
    auto decoded = internal::myuplink::DecodeGetPointsResponse(json->dump());
    EXPECT_TRUE(decoded.has_value()) << decoded.error().Text();
    return decoded->Points();
  }

  std::chrono::steady_clock::time_point now_{};
};

TEST_F(FleetTest, HeaterSwitchedOffCoolsSlowlyAndDrawsNothing) {
  Fleet fleet = MakeFleet({.temperature = 60, .energy_kwh = 100, .mode = 8, .requested_power = 0});

  now_ += 1h;
  auto p = Read(fleet);

  EXPECT_EQ(p.EffectiveMode(), Mode::kOff);
  EXPECT_GT(p.temperature, 58.5);
  EXPECT_LT(p.temperature, 59.5);
  EXPECT_EQ(p.momentary_power, 0);
  EXPECT_EQ(p.cumulative_energy, 100);
  EXPECT_FALSE(p.heater_enabled);
}

TEST_F(FleetTest, HeatingDrawsPowerAccumulatesEnergyAndStopsAtTheSetpoint) {
  Fleet fleet = MakeFleet({.temperature = 40, .energy_kwh = 100, .target_setpoint = 55});

  auto start = Read(fleet);
  EXPECT_TRUE(start.heater_enabled);
  EXPECT_TRUE(start.secondary_heater_enabled);  // 15 degrees below the setpoint
  EXPECT_EQ(start.momentary_power, 3000);

  now_ += 8min;
  auto warmer = Read(fleet);
  // 3 kW for 8 minutes is 0.4 kWh, 4.3 degrees in 80 L less a little loss.
  EXPECT_NEAR(warmer.cumulative_energy, 100.4, 0.011);
  EXPECT_NEAR(warmer.temperature, 44.2, 0.15);
  EXPECT_TRUE(warmer.secondary_heater_enabled);

  // At about 4.3 degrees in 8 minutes, the missing 10.8 degrees take some 20 minutes, so after 3
  // hours the heater has long been holding its temperature. The bounds leave room for it to cool
  // about 3 degrees before heating again.
  now_ += 3h;
  auto settled = Read(fleet);
  EXPECT_GE(settled.temperature, 55 - 3.1);
  EXPECT_LE(settled.temperature, 55.2);
  EXPECT_FALSE(settled.secondary_heater_enabled);
}

// With a scale of 0 the 5 hours count as none. The heater starts in the middle of heating, so
// temperature and energy would have changed otherwise.
TEST_F(FleetTest, FrozenTimeKeepsEveryValue) {
  Fleet fleet = MakeFleet({.temperature = 40}, /*time_scale=*/0);
  auto before = Read(fleet);
  now_ += 5h;
  EXPECT_EQ(Read(fleet), before);
}

// At 40 degrees the heater would be warming up, so an unchanged reading means that the model
// stands still while disconnected. It must go on after reconnecting, hence the second hour.
TEST_F(FleetTest, DisconnectedHeaterKeepsItsValues) {
  Fleet fleet = MakeFleet({.temperature = 40});
  ASSERT_TRUE(fleet.SetConnected("h", false));
  double before = Read(fleet).temperature;
  now_ += 1h;
  EXPECT_EQ(Read(fleet).temperature, before);
  ASSERT_TRUE(fleet.SetConnected("h", true));
  now_ += 1h;
  EXPECT_GT(Read(fleet).temperature, before);
}

// The cases share one fleet and their order matters: the accepted write comes last, since each
// refused one checks that the mode is still the initial one, and the checks after the loop read
// what the last case wrote.
TEST_F(FleetTest, WritesAreCheckedAndAllOrNothing) {
  Fleet fleet = MakeFleet({});
  const struct {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"500":3,"528":30})", "point 528 is not writable"},
      {R"({"999":1})", "unknown point 999"},
      {R"({"500":12})", "point 500: 12 is not a whole number in 0..11"},
      {R"({"517":1.5})", "point 517: 1.5 is not a whole number in 0..3"},
      {R"({"527":90})", "point 527: 90 is outside 10..85"},
      {R"({"527":true})", "point 527: value true is not a number"},
      {R"([1])", "the body must be a JSON object"},
      {R"({})", "no points to write"},
      {R"({"527":"61.5","500":10,"300":30})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto written = fleet.Write("h", nlohmann::json::parse(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(written.has_value()) << written.error().Text();
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().Text(), c.error);
      EXPECT_EQ(Read(fleet).mode, Mode::kNormal);
    }
  }
  auto p = Read(fleet);
  EXPECT_EQ(p.mode, Mode::kVacation);
  EXPECT_EQ(p.target_setpoint, 61.5);
  EXPECT_EQ(p.vacation_setpoint, 30);
  EXPECT_EQ(p.Setpoint(p.mode), 30);
}

// The request order 528, 102 comes back as 102, 528, and the unknown 999 is dropped without an
// error. An unknown heater, in contrast, fails the call.
TEST_F(FleetTest, PointsFollowTheHeatersOrderAndSkipUnknownIdentifiers) {
  Fleet fleet = MakeFleet({});
  auto json = fleet.Points("h", std::vector<std::string>{"528", "999", "102"});
  ASSERT_TRUE(json.has_value());
  ASSERT_EQ(json->size(), 2u);
  EXPECT_EQ((*json)[0]["parameterId"], "102");
  EXPECT_EQ((*json)[1]["parameterId"], "528");
  EXPECT_FALSE(fleet.Points("nope", std::nullopt).has_value());
}

// Take returns the first fault that matches target and device and uses up one of its count. "a"
// gets the 500 meant for it, "b" falls through to the 429 that names no device, and after one more
// 500 nothing is left for either.
TEST(FaultsTest, CountsDownAndMatchesDevices) {
  Faults faults;
  faults.Add({.mode = FaultMode::kServerError, .device = "a", .remaining = 2});
  faults.Add({.mode = FaultMode::kTooManyRequests, .remaining = 1});
  faults.Add({.mode = FaultMode::kHang, .target = FaultTarget::kProxy});

  EXPECT_EQ(faults.Take(FaultTarget::kApi, "a"), FaultMode::kServerError);
  EXPECT_EQ(faults.Take(FaultTarget::kApi, "b"), FaultMode::kTooManyRequests);
  EXPECT_EQ(faults.Take(FaultTarget::kApi, "b"), std::nullopt);
  EXPECT_EQ(faults.Take(FaultTarget::kApi, "a"), FaultMode::kServerError);
  EXPECT_EQ(faults.Take(FaultTarget::kApi, "a"), std::nullopt);
  EXPECT_EQ(faults.Take(FaultTarget::kBus, ""), std::nullopt);
  // A fault without a count does not run out however often it is taken; Clear with no device
  // removes it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(faults.Take(FaultTarget::kProxy, ""), FaultMode::kHang);
  faults.Clear("");
  EXPECT_EQ(faults.Take(FaultTarget::kProxy, ""), std::nullopt);
}

TEST(FaultsTest, ParsesTheFlagForm) {
  auto f = ParseFaultQuery("mode=hang&target=proxy&count=3");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->mode, FaultMode::kHang);
  EXPECT_EQ(f->target, FaultTarget::kProxy);
  EXPECT_EQ(f->remaining, 3);
  EXPECT_EQ(Describe(*f), "hang on proxy, 3 request(s)");

  // Values are percent-decoded, so "%2D" becomes "-". Without a count, remaining is -1, which
  // stands for no limit.
  auto d = ParseFaultQuery("mode=disconnect&device=sim%2Dheater-2");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->device, "sim-heater-2");
  EXPECT_EQ(d->remaining, -1);

  // The mode is required even when the rest is valid. The last two cases are well-formed but
  // contradictory: a disconnect changes a heater, which the proxy does not have, and a device has
  // no meaning for proxy requests.
  EXPECT_EQ(ParseFaultQuery("count=1").error().Text(),
            "mode is missing (401, 429, 500, hang, disconnect, badjson or huge)");
  EXPECT_EQ(ParseFaultQuery("mode=500&count=x").error().Text(),
            "count \"x\" is not a whole number from 1");
  EXPECT_EQ(ParseFaultQuery("mode=disconnect&target=proxy").error().Text(),
            "disconnect applies to heaters (target api) only");
  EXPECT_EQ(ParseFaultQuery("mode=500&target=proxy&device=a").error().Text(),
            "device applies to the api target only");
}

}  // namespace
}  // namespace kelvo::simulator
