// The client against peers that misbehave on purpose: answers in odd
// shapes, stalls, cut connections, a TLS close without close_notify.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/net.h"
#include "testutil/black_hole.h"
#include "testutil/https_server.h"
#include "testutil/scripted_server.h"
#include "testutil/threads.h"
#include "testutil/time_scale.h"

namespace kelvo::http {
namespace {

using ::testing::StartsWith;
using testutil::Peer;
using testutil::ScriptedServer;
using namespace std::chrono_literals;

// Verifies servers against the CA of the test certificates, so a handshake with the local TLS
// servers can succeed. Options not set here, keep_idle among them, stay at their defaults. Tests
// that need a custom lookup or keep_idle build their own ClientOptions instead.
Client TrustingClient(Duration timeout = 10s, size_t max_body_size = 16 * 1024 * 1024) {
  return Client(ClientOptions{.timeout = timeout,
                              .ca_file = testutil::Certificates().ca_file,
                              .max_body_size = max_body_size});
}

// What the scripts saw, read by the test after the exchange.
class Record {
 public:
  // Locked because the script runs while the test's own thread is blocked in Do, so the two are on
  // different threads.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a matcher can walk it while a script might still add.
  std::vector<std::string> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

// Many scripts capture locals by reference, so whatever a script uses must be declared before the
// server and outlive it.
std::unique_ptr<ScriptedServer> Serve(ScriptedServer::Script script, bool tls,
                                      std::string address = "127.0.0.1") {
  auto server = std::make_unique<ScriptedServer>(
      std::move(script), ScriptedServer::Options{.tls = tls, .address = std::move(address)});
  // EXPECT rather than ASSERT, since ASSERT can only return from a void function. When Start
  // fails, the test is marked failed but still runs on with this server.
  EXPECT_TRUE(server->Start());
  return server;
}

// Compares the whole request as text, so header order, spacing and line ends are all pinned: Host
// and User-Agent first, then the caller's headers in their given order, then Content-Length and
// perhaps Connection.
TEST(HttpWireTest, RequestGoesOutExactly) {
  // A kept connection says nothing of it; one per request says it closes.
  const std::pair<std::optional<Duration>, std::string> cases[] = {
      {std::nullopt, ""},
      {0s, "Connection: close\r\n"},
  };
  for (const auto& [keep_idle, connection] : cases) {
    SCOPED_TRACE(connection);
    // Declared before the server, whose script refers to it, so it is destroyed after the server.
    Record seen;
    auto server = Serve(
        [&](Peer& peer) {
          seen.Add(peer.ReadRequest());
          peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        },
        /*tls=*/false);
    // Needs no CA file, as the server speaks plain HTTP.
    Client client(ClientOptions{.timeout = 10s, .keep_idle = keep_idle});
    Result<Response> r =
        client.Do({.method = "POST",
                   .url = server->Url("/submit?x=1"),
                   .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
                   .body = R"({"a":1})"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
    // ElementsAre with a single element also checks that the script ran once, with no second
    // attempt. An empty header value goes out as "X-Empty:" with no space after the colon, and
    // Content-Length is 7 for the seven bytes of {"a":1}.
    EXPECT_THAT(seen.Items(),
                ::testing::ElementsAre("POST /submit?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(server->Port()) +
                                       "\r\nUser-Agent: kelvo\r\nContent-Type: "
                                       "application/json\r\n"
                                       "X-Empty:\r\nContent-Length: 7\r\n" +
                                       connection +
                                       "\r\n"
                                       R"({"a":1})"));
  }
}

// Each case runs over plain HTTP and over TLS and must end the same way in both. The rule behind
// the table: a body that runs until close is complete however the connection ends, while one with
// a length or in chunks is an error when it stops early, even after a proper close_notify.
TEST(HttpWireTest, AnswersInAnyShapeOverPlainAndTls) {
  // The same text is expected for a short Content-Length body and for chunks that lack their final
  // zero chunk.
  const std::string cut = "http: connection closed before the whole body arrived";
  const struct {
    std::string name;
    // The breaks in the chunked case fall inside a header name, between the \r and \n of a chunk
    // size line, and before the last blank line. The chunks of 4 and 5 bytes must still join to
    // "Wikipedia".
    std::vector<std::string> pieces;  // sent one by one after the request
    // Makes a difference to the TLS runs only; plain HTTP has no close_notify to leave out.
    bool close_notify;                // how a TLS server ends the connection
    std::string body;                 // expected when no error is
    std::string error;
  } cases[] = {
      {"chunked in small pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n4\r",
        "\nWiki\r\n5\r\npedia\r\n0\r\n", "\r\n"},
       true,
       "Wikipedia",
       ""},
      {"until close, with close_notify", {"HTTP/1.1 200 OK\r\n\r\nthe rest"}, true, "the rest", ""},
      {"until close, without close_notify",
       {"HTTP/1.1 200 OK\r\n\r\nthe rest"},
       false,
       "the rest",
       ""},
      {"by length, cut with close_notify",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
       true,
       "",
       cut},
      {"by length, cut without close_notify",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
       false,
       "",
       cut},
      {"chunked, cut without close_notify",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nshort\r\n"},
       false,
       "",
       cut},
      {"not HTTP",
       {"SSH-2.0-OpenSSH_9.2\r\n"},
       true,
       "",
       "http: malformed response status line \"SSH-2.0-OpenSSH_9.2\""},
      {"no answer at all",
       {},
       true,
       "",
       "http: connection closed before the response headers arrived"},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " over TLS" : " over plain HTTP"));
      // The server is made anew in each pass, so the reference its script holds to the current
      // case stays valid for as long as the server exists.
      auto server = Serve(
          [&](Peer& peer) {
            peer.ReadRequest();
            for (const std::string& piece : c.pieces) peer.Send(piece);
            // Has to be called before the script returns, because the connection is ended after
            // that.
            if (!c.close_notify) peer.SkipCloseNotify();
          },
          tls);
      // A fresh client for each case, so no idle connection or TLS session carries over from the
      // case before.
      Result<Response> r = TrustingClient().Do({.method = "GET", .url = server->Url("/x")});
      if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.body);
      } else {
        ASSERT_FALSE(r.has_value()) << r->body;
        // The client puts the method, written as "Get", and the quoted URL in front of the
        // underlying error.
        EXPECT_EQ(r.error().Text(), "Get \"" + server->Url("/x") + "\": " + c.error);
      }
    }
  }
}

// Each case stalls the exchange in another phase: handshake, head, body over TLS, body over plain
// HTTP, and sending the request. The same time limit has to end all of them with the same message.
TEST(HttpWireTest, TimeLimitHoldsInEveryPhase) {
  // Breaks off in the middle of a header name after 25 bytes, so the timeout message must say 25
  // bytes received.
  const std::string stalled_head = "HTTP/1.1 200 OK\r\nContent-";
  // Promises 100 body bytes and sends 10. The head is 40 bytes, and the message counts head and
  // body together, so 50 bytes received are expected.
  const std::string stalled_body = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  const struct {
    std::string name;
    // The first case pairs a plain server with an https URL: the client opens a handshake that
    // nobody answers.
    bool tls;            // of the server
    std::string scheme;  // of the request
    std::string answer;  // sent after the request, then silence
    // The 32 MiB body of the last case is meant to be more than the socket buffers take, so that
    // the client blocks in sending while the peer reads nothing.
    std::string body;    // of the request
    bool reads_request;
  } cases[] = {
      {"TLS handshake unanswered", false, "https", "", "", false},
      {"head cut short", true, "https", stalled_head, "", true},
      {"body cut short", true, "https", stalled_body, "", true},
      {"body cut short over plain HTTP", false, "http", stalled_body, "", true},
      {"request never read", false, "http", "", std::string(32 << 20, 'b'), false},
  };
  // Stretched under an emulator, where a TLS handshake alone can take longer
  // than 300 ms, so that the limit still ends the phase each case stalls in.
  const auto limit = testutil::Scaled(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(
        [&](Peer& peer) {
          // The script must stay here until the client gives up. If it returned, the connection
          // would end and the client would report a cut connection, not a timeout.
          if (!c.reads_request) return peer.WaitForHangUp();
          peer.ReadRequest();
          peer.Send(c.answer);
          peer.WaitForClose();
        },
        c.tls);
    std::string url = c.scheme + server->Url("/x").substr(server->Url("").find(':'));
    auto start = std::chrono::steady_clock::now();
    Result<Response> r = TrustingClient(limit).Do({.method = "POST", .url = url, .body = c.body});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << r->body;
    // Over TLS, too, the expected count is the size of the answer as the script sent it, without
    // the bytes that TLS adds.
    EXPECT_EQ(r.error().Text(), fmt::format("Post \"{}\": Operation timed out after {} "
                                            "milliseconds with {} bytes received",
                                            url, limit.count(), c.answer.size()));
    // The lower bound shows that the client did not give up early. The upper one leaves slack for
    // a slow machine, 3 s in all when nothing is stretched.
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + testutil::Scaled(2700ms));
  }
}

TEST(HttpWireTest, TimeLimitHoldsAgainstAPeerThatNeverStops) {
  // Data is always there to read, in chunks of one byte, so reads never
  // wait: the limit must still end the exchange long before the body limit.
  auto server = Serve(
      [](Peer& peer) {
        peer.ReadRequest();
        std::string chunks;
        // Each chunk is 6 bytes on the wire for 1 byte of body, so one Send carries 60000 bytes
        // but only 10000 of body. Reaching the 64 MiB body limit would take about 400 MB of
        // traffic.
        for (int i = 0; i < 10000; ++i) chunks += "1\r\nz\r\n";
        if (!peer.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        // Send turns false once the client has hung up, which ends the script.
        while (peer.Send(chunks)) {
        }
      },
      /*tls=*/false);
  auto start = std::chrono::steady_clock::now();
  Result<Response> r =
      TrustingClient(300ms, 64u << 20).Do({.method = "GET", .url = server->Url("/")});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the number of bytes received depends on how fast the
  // machine is.
  EXPECT_THAT(r.error().Text(), StartsWith("Get \"" + server->Url("/") +
                                           "\": Operation timed out after 300 milliseconds with "));
  // Ten times the limit: generous for a loaded machine, yet far too short for the whole 64 MiB to
  // be a likely way out.
  EXPECT_LT(elapsed, 3s);
}

// The answer has neither a length nor chunks, so its body runs until close, and the peer does not
// close. Only the client's own count of the body can end the exchange before its time limit.
TEST(HttpWireTest, EndlessBodyStopsAtTheLimit) {
  auto server = Serve(
      [](Peer& peer) {
        peer.ReadRequest();
        // Sixteen of these make exactly 1 MiB, which is still allowed; the first byte of the
        // seventeenth goes over.
        const std::string chunk(64 * 1024, 'z');
        if (!peer.Send("HTTP/1.1 200 OK\r\n\r\n")) return;
        while (peer.Send(chunk)) {
        }
      },
      /*tls=*/true);
  // The 10 s limit is there to be out of the way: a timeout would give another message and fail
  // the comparison below.
  Result<Response> r = TrustingClient(10s, 1 << 20).Do({.method = "GET", .url = server->Url("/")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Get \"" + server->Url("/") + "\": http: response body is larger than 1048576 bytes");
}

// With SIGPIPE at its default, a write that raised it would end the test
// process.
class SigpipeTest : public ::testing::Test {
 protected:
  // Sets the disposition outright, since a process may inherit an ignored SIGPIPE from its parent,
  // and the test would then pass without proving anything. The old one is kept in saved_.
  void SetUp() override {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved_), 0);
  }
  // Puts back what SetUp found, because the disposition belongs to the whole process and the other
  // tests share it.
  void TearDown() override { sigaction(SIGPIPE, &saved_, nullptr); }

  struct sigaction saved_ {};
};

TEST_F(SigpipeTest, PeerThatHangsUpDuringTheRequestIsAnError) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto server = Serve(
        [](Peer& peer) {
          // Stops reading at the end of the head, so the hang-up comes while most of the 32 MiB
          // body is still to be sent.
          peer.ReadUntil("\r\n\r\n");
          peer.HangUp();
        },
        tls);
    const std::string url = server->Url("/upload");
    Result<Response> r =
        TrustingClient().Do({.method = "PUT", .url = url, .body = std::string(32 << 20, 'u')});
    ASSERT_FALSE(r.has_value());
    // The rest is left open, since the failure can surface in a write ("cannot send the request")
    // or in a read ("cannot read the response").
    EXPECT_THAT(r.error().Text(), StartsWith("Put \"" + url + "\": http: cannot "));
  }
}

TEST(HttpWireTest, NamesGoOutAsSniAddressesDoNot) {
  Record names;
  auto server = Serve(
      [&](Peer& peer) {
        // An empty string stands for a handshake in which the client sent no server name.
        names.Add(peer.ServerName());
        peer.ReadRequest();
        peer.Send("HTTP/1.1 204 No Content\r\n\r\n");
      },
      /*tls=*/true);
  const std::string port = std::to_string(server->Port());
  Client client = TrustingClient();
  // The two hosts reach the same port but are different origins, so the second request cannot
  // reuse the first connection and a second handshake takes place.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    Result<Response> r = client.Do({.method = "GET", .url = "https://" + host + ":" + port});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 204);
  }
  // The server name extension carries DNS names only, not literal addresses, so a client must
  // leave it out for 127.0.0.1.
  EXPECT_THAT(names.Items(), ::testing::ElementsAre("localhost", ""));
}

TEST(HttpWireTest, CertificateMustNameTheAddress) {
  // The test certificate names 127.0.0.1 only; 127.0.0.2 reaches the same
  // loopback interface.
  auto server = std::make_unique<ScriptedServer>(
      [](Peer& peer) { peer.ReadRequest(); },
      ScriptedServer::Options{.tls = true, .address = "127.0.0.2"});
  if (!server->Start()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  // The client has the right CA file, so the chain verifies and the address check is what fails.
  Result<Response> r = TrustingClient().Do({.method = "GET", .url = server->Url("/")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Get \"" + server->Url("/") + "\": SSL certificate problem: IP address mismatch");
}

// Fills the generic storage as an IPv4 address. Port and address go in network byte order, and the
// length must be that of sockaddr_in, since Connect passes it on to connect().
detail::Address LoopbackAt(int port) {
  detail::Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

TEST(HttpWireTest, AnAddressThatDropsPacketsIsPassedBy) {
  testutil::BlackHole hole;
  ASSERT_TRUE(hole.Open());
  auto server = Serve(
      [](Peer& peer) {
        peer.ReadRequest();
        peer.Send("HTTP/1.1 204 No Content\r\n\r\n");
      },
      /*tls=*/true);
  // The name has two addresses, the first of which never answers.
  Client client(ClientOptions{
      .timeout = 10s,
      .ca_file = testutil::Certificates().ca_file,
      .lookup = [&](const std::string&, const std::string&) {
        // Ignores the name and port it is asked for; the ports come from the addresses themselves.
        // Both are IPv4, so the attempt order stays as listed and the black hole is tried first.
        return std::vector<detail::Address>{LoopbackAt(hole.Port()), LoopbackAt(server->Port())};
      }});
  auto start = std::chrono::steady_clock::now();
  Result<Response> r = client.Do(
      {.method = "GET", .url = "https://localhost:" + std::to_string(server->Port()) + "/"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 204);
  // The lower bound shows that the second attempt waited its turn behind the first, the upper one
  // that the client did not sit out its 10 s limit on the silent address.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);
}

// Twelve requests need seven different lookups, none of which returns while the requests run.
// Every request must still time out on schedule, and the threads left behind must not exceed
// detail::kMaxLookups.
TEST(HttpWireTest, AHangingResolverHoldsFewThreads) {
  struct Resolver {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
    int finished = 0;
  };
  // Shared with the lookup function by value, because lookup threads are detached and may still
  // use it after the test has returned.
  auto resolver = std::make_shared<Resolver>();
  const Client client(
      ClientOptions{.timeout = 300ms, .lookup = [resolver](const std::string&, const std::string&) {
                      std::unique_lock lock(resolver->mu);
                      ++resolver->calls;
                      // Gives up after 30 s by itself, so that a test that fails before the
                      // release does not leave threads waiting forever.
                      resolver->cv.wait_for(lock, 30s, [&] { return resolver->released; });
                      ++resolver->finished;
                      resolver->cv.notify_all();
                      return std::vector<detail::Address>{};
                    }});

  // Six requests for one host and one each for six others, all at once.
  std::vector<std::string> urls(6, "https://api.hang.kelvo.test/v2/systems/me");
  for (int i = 0; i < 6; ++i) urls.push_back("https://h" + std::to_string(i) + ".kelvo.test/");
  // A sanitizer's runtime starts a thread of its own when the process makes
  // its first one: let that happen before the count.
  std::thread([] {}).join();
  // Taken before any request starts, so that the later count can be compared with it.
  const size_t threads_before = testutil::ThreadCount();
  // Sized up front: each request thread writes its own element only, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<std::string> errors(urls.size());
  std::vector<std::chrono::steady_clock::duration> elapsed(urls.size());
  {
    // The jthreads join when this block ends, so the results are complete and may be read after
    // it.
    std::vector<std::jthread> requests;
    for (size_t i = 0; i < urls.size(); ++i) {
      requests.emplace_back([&, i] {
        auto start = std::chrono::steady_clock::now();
        Result<Response> r = client.Do({.method = "GET", .url = urls[i]});
        elapsed[i] = std::chrono::steady_clock::now() - start;
        // A request that succeeds leaves a word that cannot match the expected error, so it fails
        // the comparison below.
        errors[i] = r ? "answered" : r.error().Text();
      });
    }
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(errors[i],
              "Get \"" + urls[i] +
                  "\": Operation timed out after 300 milliseconds with 0 bytes received");
    EXPECT_GE(elapsed[i], 300ms);
    EXPECT_LT(elapsed[i], 3s);
  }
  // The requests are over; the lookups that they started still hang. A
  // joined request thread may still be listed for a moment after its join.
  const size_t most = threads_before + detail::kMaxLookups;
  EXPECT_LE(testutil::ThreadCountSettledAt(most), most);
  std::unique_lock lock(resolver->mu);
  EXPECT_GE(resolver->calls, 1);
  // No lookup ends before the release below, so no room is freed and the number of calls cannot
  // exceed the number of lookups allowed at once.
  EXPECT_LE(resolver->calls, static_cast<int>(detail::kMaxLookups));

  // Set under the lock that the waiting lookups check it with, so none of them can miss the
  // change.
  resolver->released = true;
  resolver->cv.notify_all();
  // Waiting gives up the lock, which lets the lookups wake and count themselves as finished.
  // Without this wait they could run on into the next test.
  EXPECT_TRUE(
      resolver->cv.wait_for(lock, 10s, [&] { return resolver->finished == resolver->calls; }));
}

}  // namespace
}  // namespace kelvo::http
