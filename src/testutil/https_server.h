#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testutil {

// Throwaway certificates made once per test process with the openssl tool in
// a temporary directory: a CA, a server certificate that it signed for
// 127.0.0.1, localhost and tunnel.kelvo.test (a name that no resolver knows,
// for tests that reach the server through a proxy), and a second CA that
// signed nothing the server shows. Throws std::runtime_error (with openssl's output) when they
// cannot be made.
struct TestCertificates {
  std::string ca_file;           // PEM certificate of the server's CA
  std::string server_cert_file;  // PEM certificate of the server
  std::string server_key_file;   // PEM key of the server
  std::string other_ca_file;     // PEM certificate of an unrelated CA
};
const TestCertificates& Certificates();

// What a test server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
  int port = 0;  // the client's: one per connection

  // The header's value, or "<none>".
  std::string Header(const std::string& name) const;
};

// Records the requests to one path, whatever their method (GET, POST,
// PATCH, PUT, DELETE), and answers each with "ok:<method>" and the header
// "X-Answer: recorded".
class RequestLog {
 public:
  void Serve(httplib::Server& server, const std::string& path = "/record");
  std::vector<SeenRequest> Requests() const;

 private:
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// An HTTPS server (cpp-httplib) on a free loopback port, run on a thread of
// its own. Add the routes to Server() before Start(); Stop() (or the
// destructor) ends it after the handlers in progress have returned, so a
// handler that stalls must be released first. Stop() also ends the
// connections that clients keep open between requests (cpp-httplib alone
// would wait for them until its keep-alive time of 5 s has passed).
class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::SSLServer& Server() { return *server_; }

  // Binds a free port on 127.0.0.1 and waits until the server accepts.
  ::testing::AssertionResult Start();
  void Stop();

  int Port() const { return port_; }
  // "https://127.0.0.1:PORT", without a trailing slash.
  std::string BaseUrl() const;
  // The CA that signed the server's certificate.
  std::string CaFile() const { return Certificates().ca_file; }
  // A CA that did not sign the server's certificate.
  std::string UntrustedCaFile() const { return Certificates().other_ca_file; }

  // The TLS handshakes that the server has completed: full ones, and those
  // that resumed a session. Each is one connection accepted.
  int FullHandshakes() const { return full_handshakes_; }
  int ResumedHandshakes() const { return resumed_handshakes_; }

 private:
  // One accepted connection, known by its TLS state.
  struct Accepted {
    HttpsServer* server;
    int fd;
    bool counted = false;  // its handshake
  };
  static void OnTlsEvent(const SSL* ssl, int where, int ret);
  static void OnSslFree(void* ssl, void* accepted, CRYPTO_EX_DATA* data, int index, long argl,
                        void* argp);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<int> full_handshakes_{0};
  std::atomic<int> resumed_handshakes_{0};
  std::mutex mu_;
  // The sockets of the connections whose TLS state is alive: cpp-httplib
  // frees it before it closes the socket, so these are never closed ones.
  std::set<int> open_fds_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
};

}  // namespace kelvo::testutil
