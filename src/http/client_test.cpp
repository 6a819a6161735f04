#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/url.h"
#include "testutil/https_server.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "testutil/time_scale.h"

namespace kelvo::http {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Seen = testutil::SeenRequest;

// Holds a handler's answer until released (or 30 s have passed), so that a
// stalled exchange ends when the test does.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  bool WaitEntered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.Server();
    log_.Serve(s);
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status != 204)
        res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    s.Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.matches[1]);
      std::string body(n, 'x');
      for (size_t i = 0; i < n; i += 997) body[i] = static_cast<char>('a' + (i / 997) % 26);
      res.set_content(body, "application/octet-stream");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/redirect",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/record"); });
    ASSERT_TRUE(server_.Start());
  }

  void TearDown() override {
    gate_.Open();
    server_.Stop();
  }

  Client TrustingClient(Duration timeout = 10s) {
    return Client(ClientOptions{.timeout = timeout, .ca_file = server_.CaFile()});
  }
  std::string Url(std::string_view path) const { return server_.BaseUrl() + std::string(path); }

  std::vector<Seen> SeenRequests() { return log_.Requests(); }

  testutil::HttpsServer server_;
  Gate gate_;
  testutil::RequestLog log_;
};

TEST_F(HttpClientTest, GetSendsTheEncodedQueryAndReadsTheAnswer) {
  Client client = TrustingClient();
  Result<Response> r =
      client.Do({.method = "GET",
                 .url = Url("/record?") + EncodeQuery({{"parameters", {"102,200"}}}),
                 .headers = {{"Accept", "application/json"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok:GET");
  EXPECT_EQ(r->HeaderValue("x-answer"), "recorded");
  EXPECT_EQ(r->HeaderValue("X-Missing"), std::nullopt);

  std::vector<Seen> seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/record?parameters=102%2C200");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpClientTest, BodiesAndHeadersArriveExactly) {
  const std::string json = R"({"500":4,"517":3,"527":61})";
  const std::string binary = std::string("a\0b\r\n\"c\"", 8) + std::string(5000, 'z');
  const struct {
    std::string method;
    std::string body;
    std::vector<Header> headers;
    std::string content_type;  // as the server sees it
  } cases[] = {
      {"POST",
       json,
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
       "application/json"},
      {"PATCH",
       json,
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
       "application/json"},
      {"PUT", binary, {{"Authorization", "Bearer t0k"}}, "<none>"},
      {"POST", "", {{"Authorization", "Bearer t0k"}}, "<none>"},
      {"DELETE", "", {{"Authorization", "Bearer t0k"}}, "<none>"},
  };
  Client client = TrustingClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    size_t before = SeenRequests().size();
    Result<Response> r = client.Do(
        {.method = c.method, .url = Url("/record"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok:" + c.method);
    std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.Header("Authorization"), "Bearer t0k");
    // The client adds no content type or "Expect: 100-continue" of its
    // own.
    EXPECT_EQ(s.Header("Content-Type"), c.content_type);
    EXPECT_EQ(s.Header("Expect"), "<none>");
  }
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswerWithItsWholeBody) {
  Client client = TrustingClient();
  const std::pair<long, std::string> statuses[] = {
      {200, "body of 200"}, {201, "body of 201"}, {204, ""},
      {401, "body of 401"}, {404, "body of 404"}, {500, "body of 500"},
  };
  for (const auto& [status, body] : statuses) {
    Result<Response> r =
        client.Do({.method = "GET", .url = Url("/status/" + std::to_string(status))});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }

  // A body far larger than one read arrives whole and in order.
  Result<Response> big = client.Do({.method = "GET", .url = Url("/big/3000000")});
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  ASSERT_EQ(big->body.size(), 3000000u);
  for (size_t i = 0; i < big->body.size(); i += 997) {
    ASSERT_EQ(big->body[i], static_cast<char>('a' + (i / 997) % 26)) << "at " << i;
  }
}

TEST_F(HttpClientTest, BodyOverTheLimitFails) {
  Client client(ClientOptions{.timeout = 10s, .ca_file = server_.CaFile(), .max_body_size = 1000});
  Result<Response> fits = client.Do({.method = "GET", .url = Url("/big/1000")});
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(fits->body.size(), 1000u);

  Result<Response> r = client.Do({.method = "GET", .url = Url("/big/1001")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Get \"" + Url("/big/1001") + "\": http: response body is larger than 1000 bytes");
}

TEST_F(HttpClientTest, TimeLimitEndsAStalledExchange) {
  // Stretched under an emulator, where the TLS handshake alone can take
  // longer than 500 ms.
  const auto limit = testutil::Scaled(500ms);
  Client client = TrustingClient(limit);
  auto start = std::chrono::steady_clock::now();
  Result<Response> r = client.Do({.method = "GET", .url = Url("/stall")});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(gate_.WaitEntered(0ms)) << "the request never reached the handler";
  EXPECT_THAT(r.error().Text(), StartsWith("Get \"" + Url("/stall") + "\": Operation timed out"));
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, limit + testutil::Scaled(4500ms));
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  Client client = TrustingClient();
  Result<Response> r = client.Do({.method = "GET", .url = Url("/redirect")});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->HeaderValue("Location"), "/record");
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(HttpClientTest, HeadReadsNoBody) {
  // The answer announces 5000 bytes that never come: a client that waited
  // for them would time out.
  Client client = TrustingClient(5s);
  Result<Response> r = client.Do({.method = "HEAD", .url = Url("/big/5000")});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->HeaderValue("Content-Length"), "5000");
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClientTest, LocalhostMatchesTheCertificate) {
  Client client = TrustingClient();
  Result<Response> r = client.Do(
      {.method = "GET", .url = "https://localhost:" + std::to_string(server_.Port()) + "/record"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpClientTest, UntrustedCertificateIsRefused) {
  // Neither the system's trust store nor an unrelated extra CA vouches for
  // the server.
  const std::string unrelated_ca[] = {"", server_.UntrustedCaFile()};
  for (const std::string& ca : unrelated_ca) {
    SCOPED_TRACE("ca_file=" + ca);
    Client client(ClientOptions{.timeout = 10s, .ca_file = ca});
    Result<Response> r =
        client.Do({.method = "POST", .url = Url("/record"), .body = "{\"secret\":1}"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Post \"" + Url("/record") +
                                    "\": SSL certificate problem: unable to get local issuer "
                                    "certificate");
  }
  EXPECT_TRUE(SeenRequests().empty());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Copies the PEM certificate `pem_file` into `dir` under its subject hash
// name ("1a2b3c4d.0"), where OpenSSL's hash directory lookup finds it.
void AddHashed(const testutil::TempDir& dir, const std::string& pem_file) {
  std::string pem = ReadAll(pem_file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr) << pem_file;
  dir.WriteFile(fmt::format("{:08x}.0", X509_subject_name_hash(cert)), pem);
  X509_free(cert);
}

TEST_F(HttpClientTest, SystemTrustPrefersTheHashedDirectoryToTheBundle) {
  testutil::TempDir trusting_dir, other_dir, plain_dir;
  AddHashed(trusting_dir, server_.CaFile());
  AddHashed(other_dir, server_.UntrustedCaFile());
  // The right certificate, but not under a hashed name: not looked up.
  plain_dir.WriteFile("ca.pem", ReadAll(server_.CaFile()));

  const std::string missing = trusting_dir.File("missing.pem");
  const std::string issuer_unknown =
      "SSL certificate problem: unable to get local issuer certificate";
  const struct {
    std::string name;
    std::string cert_dir;
    std::string cert_file;
    std::string error;  // empty: trusted
  } cases[] = {
      {"directory trusts, no bundle", trusting_dir.Path(), missing, ""},
      {"directory among others", other_dir.Path() + ":" + trusting_dir.Path(), missing, ""},
      {"no hashed directory, bundle trusts", plain_dir.Path(), server_.CaFile(), ""},
      {"directory does not trust, bundle unused", other_dir.Path(), server_.CaFile(),
       issuer_unknown},
      {"neither", plain_dir.Path(), missing, issuer_unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read when the client makes its first https request.
    testutil::ScopedEnv env(
        {{"SSL_CERT_DIR", c.cert_dir.c_str()}, {"SSL_CERT_FILE", c.cert_file.c_str()}});
    Client client(ClientOptions{.timeout = 10s});
    Result<Response> r = client.Do({.method = "GET", .url = Url("/record")});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "Get \"" + Url("/record") + "\": " + c.error);
    }
  }
}

TEST_F(HttpClientTest, BadRequestsAreRefusedBeforeSending) {
  Client client = TrustingClient();
  const std::string url = Url("/record");
  const struct {
    Request request;
    std::string error;
  } cases[] = {
      {{.method = "GE T", .url = url}, "Ge t \"" + url + "\": http: invalid method \"GE T\""},
      {{.method = "", .url = url}, " \"" + url + "\": http: invalid method \"\""},
      {{.method = "GET", .url = "not a url"},
       "Get \"not a url\": url: cannot parse \"not a url\": missing protocol scheme"},
      {{.method = "GET", .url = "file:///etc/passwd"},
       "Get \"file:///etc/passwd\": url: cannot parse \"file:///etc/passwd\": missing host"},
      {{.method = "GET", .url = "https://user:secret@127.0.0.1/x"},
       "Get \"https://xxxxx:xxxxx@127.0.0.1/x\": url: cannot parse "
       "\"https://xxxxx:xxxxx@127.0.0.1/x\": user information is not allowed"},
      {{.method = "GET", .url = "ftp://127.0.0.1/x"},
       "Get \"ftp://127.0.0.1/x\": http: unsupported protocol scheme \"ftp\""},
      {{.method = "GET", .url = url, .headers = {{"X-A", "1\r\nX-Injected: 2"}}},
       "Get \"" + url + "\": http: invalid header field value for \"X-A\""},
      {{.method = "GET", .url = url, .headers = {{"X A", "1"}}},
       "Get \"" + url + "\": http: invalid header field name \"X A\""},
  };
  for (const auto& c : cases) {
    Result<Response> r = client.Do(c.request);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(HttpClientTest, ConnectionFailureNamesTheRequest) {
  Client client = TrustingClient();
  std::string url = Url("/record");
  server_.Stop();
  Result<Response> r = client.Do({.method = "GET", .url = url});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(r.error().Text(), HasSubstr("onnect"));
  EXPECT_THAT(r.error().Text(), MatchesRegex(".*: Failed to connect to 127\\.0\\.0\\.1 port " +
                                             std::to_string(server_.Port()) +
                                             " after [0-9]+ ms: Connection refused"));
}

TEST_F(HttpClientTest, UnusableCaFileFailsEveryRequest) {
  testutil::TempDir dir;
  const std::string not_pem = dir.WriteFile("not-pem.txt", "hello");
  const std::string missing = dir.File("missing.pem");
  const std::pair<std::string, std::string> cases[] = {
      {missing, "http: cannot read CA file " + missing + ": no such file or directory"},
      {not_pem, "http: CA file " + not_pem + " holds no PEM certificate"},
  };
  for (const auto& [file, error] : cases) {
    Client client(ClientOptions{.timeout = 10s, .ca_file = file});
    Result<Response> r = client.Do({.method = "GET", .url = Url("/record")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Get \"" + Url("/record") + "\": " + error);
  }

  // A PEM block that is not a certificate fails when the client first
  // needs its TLS settings, before it connects.
  const std::string broken = dir.WriteFile(
      "broken.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  Client client(ClientOptions{.timeout = 10s, .ca_file = broken});
  Result<Response> r = client.Do({.method = "GET", .url = Url("/record")});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("Get \"" + Url("/record") + "\": http: CA file " +
                                           broken + " holds an unreadable certificate: "));
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(HttpClientTest, ConcurrentRequestsGetTheirOwnAnswers) {
  const Client client = TrustingClient();
  constexpr int kThreads = 6;
  constexpr int kRequests = 5;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
          Result<Response> r = client.Do({.method = "POST", .url = Url("/echo"), .body = body});
          if (!r) {
            failures[t] = r.error().Text();
          } else if (r->body != body) {
            failures[t] = "got " + r->body + " for " + body;
          }
          if (!failures[t].empty()) return;
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// KELVO_CA_FILE is read once per process, so these run in a child process
// of their own (the threadsafe death-test style starts the test binary
// afresh, where the variable is set before the first client is made).
class CaFileEnvironmentTest : public HttpClientTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HttpClientTest::SetUp();
  }
  void TearDown() override {
    unsetenv("KELVO_CA_FILE");
    HttpClientTest::TearDown();
  }

  // In the child: one GET without a CA file of its own; prints the outcome
  // and exits 0 on success, 1 on failure.
  [[noreturn]] void GetAndExit() {
    // The client goes before the server stops: a connection that it kept
    // would hold a server thread until the server's keep-alive time ends.
    Result<Response> r =
        Client(ClientOptions{.timeout = 10s}).Do({.method = "GET", .url = Url("/record")});
    std::fprintf(stderr, "%s\n",
                 r ? ("status " + std::to_string(r->status)).c_str() : r.error().Text().c_str());
    std::fflush(stderr);
    // End the server's threads before the process's static objects go away.
    gate_.Open();
    server_.Stop();
    std::exit(r ? 0 : 1);
  }
};

TEST_F(CaFileEnvironmentTest, AddsATrustedCa) {
  setenv("KELVO_CA_FILE", server_.CaFile().c_str(), 1);
  EXPECT_EXIT(GetAndExit(), ::testing::ExitedWithCode(0), "status 200");
}

TEST_F(CaFileEnvironmentTest, UnreadableFileFailsRequests) {
  setenv("KELVO_CA_FILE", "/nonexistent/kelvo-ca.pem", 1);
  EXPECT_EXIT(GetAndExit(), ::testing::ExitedWithCode(1),
              "http: cannot read CA file /nonexistent/kelvo-ca.pem: no such file or directory");
}

}  // namespace
}  // namespace kelvo::http
