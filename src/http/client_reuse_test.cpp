// Kept connections and resumed TLS sessions: what they save, and that a
// connection the server closes never costs a request, nor sends one twice.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "testutil/https_server.h"
#include "testutil/scoped_env.h"
#include "testutil/scripted_server.h"
#include "testutil/time_scale.h"

namespace kelvo::http {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testutil::Peer;
using testutil::ScriptedServer;
using namespace std::chrono_literals;

using Seen = testutil::SeenRequest;

class HttpReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.Server();
    // Far more requests per connection than any test makes.
    s.set_keep_alive_max_count(1000);
    log_.Serve(s);
    // Answers once `kMeeting` requests are in here at the same time.
    s.Get("/meet", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++meeting_;
      meet_cv_.notify_all();
      bool met = meet_cv_.wait_for(lock, 5s, [&] { return meeting_ >= kMeeting; });
      res.set_content(met ? std::to_string(req.remote_port) : "alone", "text/plain");
    });
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override { server_.Stop(); }

  std::string Url(std::string_view path) const { return server_.BaseUrl() + std::string(path); }
  ClientOptions Options(std::optional<Duration> keep_idle,
                        std::optional<bool> resume = std::nullopt) const {
    return {.timeout = 10s,
            .ca_file = server_.CaFile(),
            .keep_idle = keep_idle,
            .resume_tls_sessions = resume};
  }
  std::vector<Seen> SeenRequests() { return log_.Requests(); }
  std::set<int> Ports() {
    std::set<int> ports;
    for (const Seen& s : SeenRequests()) ports.insert(s.port);
    return ports;
  }

  static constexpr int kMeeting = 2;
  testutil::HttpsServer server_;
  std::mutex mu_;
  std::condition_variable meet_cv_;
  testutil::RequestLog log_;
  int meeting_ = 0;
};

TEST_F(HttpReuseTest, ConnectionsAndHandshakesFollowTheSettings) {
  const struct {
    std::string name;
    std::optional<Duration> keep_idle;
    std::optional<bool> resume;
    size_t connections;
    int full_handshakes;
    std::string connection_header;
  } cases[] = {
      {"kept", 10s, std::nullopt, 1, 1, "<none>"},
      {"idle past the keep time", 1ns, std::nullopt, 6, 1, "<none>"},
      {"not kept, as before", 0s, std::nullopt, 6, 6, "close"},
      {"not kept, sessions resumed", 0s, true, 6, 1, "close"},
      {"kept, sessions not resumed", 1ns, false, 6, 6, "<none>"},
  };
  const char* methods[] = {"GET", "GET", "POST", "PATCH", "PUT", "DELETE"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = SeenRequests().size();
    const int full_before = server_.FullHandshakes();
    const int resumed_before = server_.ResumedHandshakes();
    {
      Client client(Options(c.keep_idle, c.resume));
      for (const char* method : methods) {
        const std::string body = method[0] == 'P' ? "{}" : "";
        Result<Response> r = client.Do({.method = method, .url = Url("/record"), .body = body});
        ASSERT_TRUE(r.has_value()) << method << ": " << r.error().Text();
        EXPECT_EQ(r->body, std::string("ok:") + method);
      }
    }
    std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), before + std::size(methods));
    std::set<int> ports;
    for (size_t i = before; i < seen.size(); ++i) {
      ports.insert(seen[i].port);
      EXPECT_EQ(seen[i].Header("Connection"), c.connection_header);
    }
    EXPECT_EQ(ports.size(), c.connections);
    EXPECT_EQ(server_.FullHandshakes() - full_before, c.full_handshakes);
    EXPECT_EQ(server_.ResumedHandshakes() - resumed_before,
              static_cast<int>(c.connections) - c.full_handshakes);
  }
}

TEST_F(HttpReuseTest, SessionIsOfferedOnlyToTheNameItWasMadeFor) {
  Client client(Options(1ns));
  const std::string port = std::to_string(server_.Port());
  for (const std::string host : {"127.0.0.1", "localhost", "127.0.0.1", "localhost"}) {
    Result<Response> r =
        client.Do({.method = "GET", .url = "https://" + host + ":" + port + "/record"});
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().Text();
  }
  EXPECT_EQ(server_.FullHandshakes(), 2);
  EXPECT_EQ(server_.ResumedHandshakes(), 2);
}

TEST_F(HttpReuseTest, ConcurrentRequestsNeverShareAConnection) {
  const Client client(Options(10s));
  // A connection waits idle when the two requests begin.
  ASSERT_TRUE(client.Do({.method = "GET", .url = Url("/record")}).has_value());

  std::string answers[kMeeting];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kMeeting; ++t) {
      threads.emplace_back([&, t] {
        Result<Response> r = client.Do({.method = "GET", .url = Url("/meet")});
        answers[t] = r ? r->body : r.error().Text();
      });
    }
  }
  // Each request was in the server at the same time as the other, so each
  // had a connection of its own.
  EXPECT_NE(answers[0], "alone");
  EXPECT_NE(answers[1], "alone");
  EXPECT_NE(answers[0], answers[1]);
  std::set<int> ports = Ports();
  ports.insert(std::atoi(answers[0].c_str()));
  ports.insert(std::atoi(answers[1].c_str()));
  EXPECT_EQ(ports.size(), 2u) << "one new connection beside the kept one";
  EXPECT_EQ(server_.FullHandshakes() + server_.ResumedHandshakes(), 2);
}

TEST_F(HttpReuseTest, ServerThatStopsEndsTheKeptConnection) {
  Client client(Options(10s));
  ASSERT_TRUE(client.Do({.method = "GET", .url = Url("/record")}).has_value());
  auto start = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s)
      << "the server waited for the kept connection";
  // The request does not go out over the closed connection: it finds no
  // server.
  Result<Response> r = client.Do({.method = "POST", .url = Url("/record"), .body = "{}"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(),
              ::testing::MatchesRegex(".*: Failed to connect to 127\\.0\\.0\\.1 port " +
                                      std::to_string(server_.Port()) +
                                      " after [0-9]+ ms: Connection refused"));
}

// The environment's settings are read once per process, so each case runs
// in a child process of its own (the threadsafe death-test style starts the
// test binary afresh, with the variables set before the first client is
// made).
class ReuseEnvironmentTest : public HttpReuseTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HttpReuseTest::SetUp();
  }

  // In the child: two GETs with a client that leaves the settings to the
  // environment; prints what the server saw, or the error, and exits.
  [[noreturn]] void RequestTwiceAndExit() {
    std::string outcome;
    {
      Client client(ClientOptions{.timeout = 10s, .ca_file = server_.CaFile()});
      for (int i = 0; i < 2 && outcome.empty(); ++i) {
        Result<Response> r = client.Do({.method = "GET", .url = Url("/record")});
        if (!r) outcome = r.error().Text();
      }
    }
    if (outcome.empty()) {
      outcome = fmt::format("connections={} full={} resumed={} connection={}", Ports().size(),
                            server_.FullHandshakes(), server_.ResumedHandshakes(),
                            SeenRequests().back().Header("Connection"));
    }
    std::fprintf(stderr, "%s\n", outcome.c_str());
    std::fflush(stderr);
    server_.Stop();
    std::exit(0);
  }
};

TEST_F(ReuseEnvironmentTest, DeploymentChoosesTheReuse) {
  const struct {
    const char* keep_idle;
    const char* resume;
    std::string outcome;  // a pattern of what the child prints
  } cases[] = {
      {nullptr, nullptr, "^connections=1 full=1 resumed=0 connection=<none>"},
      {"0", nullptr, "^connections=2 full=2 resumed=0 connection=close"},
      {"0", "1", "^connections=2 full=1 resumed=1 connection=close"},
      {"1ns", "0", "^connections=2 full=2 resumed=0 connection=<none>"},
      {"1m", "", "^connections=1 full=1 resumed=0 connection=<none>"},
      {"abc", nullptr,
       "^Get .*/record.: http: invalid KELVO_HTTP_KEEP_IDLE: time: invalid duration .abc."},
      {"-1s", nullptr,
       "^Get .*/record.: http: invalid KELVO_HTTP_KEEP_IDLE: negative duration .-1s."},
      {nullptr, "yes", "^Get .*/record.: http: invalid KELVO_HTTP_TLS_RESUME .yes.: want 0 or 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    testutil::ScopedEnv env(
        {{"KELVO_HTTP_KEEP_IDLE", c.keep_idle}, {"KELVO_HTTP_TLS_RESUME", c.resume}});
    EXPECT_EXIT(RequestTwiceAndExit(), ::testing::ExitedWithCode(0), c.outcome + "\n");
  }
}

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Reads requests one after another on each connection and answers each
// with what `answer(connection, request)` (both counted from 1) gives:
// bytes to send, kOkThenClose to answer and close the connection though
// the answer lets the client keep it, kClose to close it without an answer
// once the request is read, or kHangUpAtHead to close it as soon as the request's
// head has come, leaving the body unread. Keeps the request line of every
// request it read.
class Scripted {
 public:
  static constexpr std::string_view kClose = "<close>";
  static constexpr std::string_view kOkThenClose = "<ok, then close>";
  static constexpr std::string_view kHangUpAtHead = "<hang up at head>";
  using Answer = std::function<std::string_view(int connection, int request)>;

  Scripted(bool tls, Answer answer)
      : answer_(std::move(answer)),
        server_([this](Peer& peer) { Serve(peer); }, ScriptedServer::Options{.tls = tls}) {}

  ::testing::AssertionResult Start() { return server_.Start(); }
  ScriptedServer& Server() { return server_; }
  std::string Url() const { return server_.Url("/x"); }
  // "<connection>:<request line>" of each request read, in order; a head
  // without its body ends in " (head)".
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(Peer& peer) {
    const int connection = ++connections_;
    for (int request = 1;; ++request) {
      const std::string_view answer = answer_(connection, request);
      const bool at_head = answer == kHangUpAtHead;
      std::string wire = at_head ? peer.ReadUntil("\r\n\r\n") : peer.ReadRequest();
      if (wire.empty()) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::to_string(connection) + ":" + wire.substr(0, wire.find(" HTTP/")) +
                            (at_head ? " (head)" : ""));
      }
      if (at_head) return peer.HangUp();
      if (answer == kOkThenClose) {
        peer.Send(kOk);
        return;
      }
      if (answer == kClose || !peer.Send(answer)) return;
    }
  }

  Answer answer_;
  int connections_ = 0;  // the server's thread only
  std::mutex mu_;
  std::vector<std::string> requests_;
  ScriptedServer server_;
};

Client KeepingClient(Duration timeout = 10s, size_t max_body_size = 16 * 1024 * 1024) {
  return Client(ClientOptions{.timeout = timeout,
                              .ca_file = testutil::Certificates().ca_file,
                              .max_body_size = max_body_size,
                              .keep_idle = 10s});
}

TEST(HttpKeptConnectionTest, ConnectionTheServerClosedIsNotUsed) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // One answer per connection, then the server closes it, though the
    // answer let the client keep it.
    Scripted server(tls, [](int, int) { return Scripted::kOkThenClose; });
    ASSERT_TRUE(server.Start());
    Client client = KeepingClient();
    ASSERT_TRUE(client.Do({.method = "POST", .url = server.Url(), .body = "1"}).has_value());
    ASSERT_TRUE(server.Server().WaitForClosed(1, 5s));
    // A POST is never sent again, so it must not go out on the closed
    // connection.
    Result<Response> r = client.Do({.method = "POST", .url = server.Url(), .body = "2"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
    EXPECT_THAT(server.Requests(), ElementsAre("1:POST /x", "2:POST /x"));
  }
}

TEST(HttpKeptConnectionTest, ConnectionClosedUnderARequestCostsOnlyWhatIsSafe) {
  // The server takes the second request on the first connection and closes
  // it without an answer, as if it closed the idle connection just as the
  // request went out; later connections answer.
  const std::string big(32 << 20, 'b');
  const struct {
    std::string name;
    std::string method;
    std::string body;
    std::string_view close;  // how the server closes
    std::string error;       // empty: answered
    std::vector<std::string> requests;
  } cases[] = {
      {"GET is sent again", "GET", "", Scripted::kClose, "", {"1:GET /x", "1:GET /x", "2:GET /x"}},
      {"DELETE is sent again",
       "DELETE",
       "",
       Scripted::kClose,
       "",
       {"1:GET /x", "1:DELETE /x", "2:DELETE /x"}},
      {"PUT is sent again",
       "PUT",
       "{}",
       Scripted::kClose,
       "",
       {"1:GET /x", "1:PUT /x", "2:PUT /x"}},
      {"PATCH is not",
       "PATCH",
       "{}",
       Scripted::kClose,
       "Patch \"{}\": http: connection closed before the response headers arrived",
       {"1:GET /x", "1:PATCH /x"}},
      {"POST is not",
       "POST",
       "{}",
       Scripted::kClose,
       "Post \"{}\": http: connection closed before the response headers arrived",
       {"1:GET /x", "1:POST /x"}},
      {"PATCH that did not go out whole is",
       "PATCH",
       big,
       Scripted::kHangUpAtHead,
       "",
       {"1:GET /x", "1:PATCH /x (head)", "2:PATCH /x"}},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " over TLS" : " over plain HTTP"));
      Scripted server(tls, [&](int connection, int request) {
        return connection == 1 && request == 2 ? c.close : kOk;
      });
      ASSERT_TRUE(server.Start());
      // Sending 32 MB twice over TLS takes seconds under an emulator.
      Client client = KeepingClient(testutil::Scaled(10s));
      ASSERT_TRUE(client.Do({.method = "GET", .url = server.Url()}).has_value());
      Result<Response> r = client.Do({.method = c.method, .url = server.Url(), .body = c.body});
      if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->body, "ok");
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), fmt::format(fmt::runtime(c.error), server.Url()));
      }
      EXPECT_EQ(server.Requests(), c.requests);
    }
  }
}

TEST(HttpKeptConnectionTest, SendingAgainStaysWithinTheTimeLimit) {
  // The server holds the second request for a while before it closes the
  // connection; the request that goes out again then finds a server that
  // never answers. (Both times stretched under an emulator, where the new
  // connection's TLS handshake alone takes longer than what is left.)
  const auto hold = testutil::Scaled(700ms);
  const auto limit = testutil::Scaled(1s);
  Scripted server(/*tls=*/true, [&](int connection, int request) {
    if (connection == 1 && request == 2) {
      std::this_thread::sleep_for(hold);  // a slow server, not a wait for the test
      return Scripted::kClose;
    }
    return connection == 1 ? kOk : std::string_view("");
  });
  ASSERT_TRUE(server.Start());
  Client client = KeepingClient(limit);
  ASSERT_TRUE(client.Do({.method = "GET", .url = server.Url()}).has_value());
  auto start = std::chrono::steady_clock::now();
  Result<Response> r = client.Do({.method = "GET", .url = server.Url()});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Text(),
      fmt::format("Get \"{}\": Operation timed out after {} milliseconds with 0 bytes received",
                  server.Url(), limit.count()));
  EXPECT_THAT(server.Requests(), ElementsAre("1:GET /x", "1:GET /x", "2:GET /x"));
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, limit + testutil::Scaled(500ms))
      << "the second sending had a time limit of its own";
}

TEST(HttpKeptConnectionTest, OnlyAnAnswerReadWholeLeavesItsConnectionKept) {
  // The first answer is the case's; the server then waits for the next
  // request on the connection and answers every other request with kOk.
  const struct {
    std::string name;
    std::string answer;
    std::string error;  // of the first request, empty for none
    bool kept;
  } cases[] = {
      {"framed by length", std::string(kOk), "", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "",
       true},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       "", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "", false},
      {"more bytes than the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", "",
       false},
      {"body over the size limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'),
       "http: response body is larger than 100 bytes", false},
      {"chunks over the size limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n" + std::string(60, 'x') +
           "\r\n3c\r\n" + std::string(60, 'x') + "\r\n0\r\n\r\n",
       "http: response body is larger than 100 bytes", false},
      {"body cut short by the time limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "Operation timed out after {} milliseconds with 44 bytes received", false},
      {"malformed", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
       "http: invalid Content-Length \"x\"", false},
  };
  // Stretched under an emulator, where a TLS handshake alone can take longer.
  const auto limit = testutil::Scaled(300ms);
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " over TLS" : " over plain HTTP"));
      Scripted server(tls, [&](int connection, int request) {
        return connection == 1 && request == 1 ? std::string_view(c.answer) : kOk;
      });
      ASSERT_TRUE(server.Start());
      Client client = KeepingClient(limit, 100);
      Result<Response> first = client.Do({.method = "GET", .url = server.Url()});
      if (c.error.empty()) {
        ASSERT_TRUE(first.has_value()) << first.error().Text();
        EXPECT_EQ(first->body, "ok");
      } else {
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().Text(), "Get \"" + server.Url() + "\": " +
                                            fmt::format(fmt::runtime(c.error), limit.count()));
      }
      Result<Response> second = client.Do({.method = "GET", .url = server.Url()});
      ASSERT_TRUE(second.has_value()) << second.error().Text();
      EXPECT_EQ(second->body, "ok");
      const std::vector<std::string> requests = {"1:GET /x", c.kept ? "1:GET /x" : "2:GET /x"};
      EXPECT_EQ(server.Requests(), requests);
    }
  }
}

}  // namespace
}  // namespace kelvo::http
