#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kelvo::testutil {

// One accepted connection of a ScriptedServer, as its script sees it.
// Blocking; every read and write gives up after 10 s, and at once when the
// server stops.
class Peer {
 public:
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Reads until `terminator` has arrived and returns everything up to and
  // including it; what came after stays for the next read. Empty when the
  // client closed (or went silent) first.
  std::string ReadUntil(std::string_view terminator);
  // A request's head and its body by Content-Length.
  std::string ReadRequest();
  // Reads until the client closes the connection or goes silent for 10 s.
  void WaitForClose();
  // Waits up to 10 s for the client to close the connection, reading
  // nothing, so that what the client sends backs up.
  void WaitForHangUp();
  // False when the client is gone.
  bool Send(std::string_view data);
  // Bytes that arrived but were not returned by a read yet.
  std::string TakeBuffered() { return std::exchange(buffer_, {}); }

  // Ends a TLS connection without close_notify, as if the server had
  // crashed; by default the server sends close_notify when the script
  // returns.
  void SkipCloseNotify() { close_notify_ = false; }
  // Ends the connection at once, whatever the client still sends: a FIN
  // right away, then (as the server closes with bytes unread) a reset. A
  // client that writes on gets EPIPE.
  void HangUp();
  bool CloseNotify() const { return close_notify_; }
  // The host name that the client sent as SNI, empty for none or for a
  // plain connection.
  std::string ServerName() const;
  // The socket, for a script that relays the connection's bytes itself
  // (plain connections only).
  int Fd() const { return fd_; }

 private:
  // Up to `size` bytes; 0 when the client closed or went silent.
  size_t Receive(char* data, size_t size);

  int fd_;
  SSL* ssl_;
  std::string buffer_;
  bool close_notify_ = true;
};

// A TCP server on a free loopback port that answers each connection, one at
// a time, with a script: for peers that misbehave on purpose (garbage,
// stalls, truncated bodies, a TLS close without close_notify) and for a
// proxy, which cpp-httplib cannot play. With TLS, it shows the test server
// certificate (Certificates()).
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;
  struct Options {
    bool tls = false;
    std::string address = "127.0.0.1";
  };

  explicit ScriptedServer(Script script) : ScriptedServer(std::move(script), Options{}) {}
  ScriptedServer(Script script, Options options);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Binds and starts accepting.
  ::testing::AssertionResult Start();
  // Ends the connection in progress and stops accepting; waits for the
  // script to return.
  void Stop();

  int Port() const { return port_; }
  // "http://address:port" or "https://address:port" followed by `path`.
  std::string Url(std::string_view path) const;
  // How many connections were accepted.
  int Connections() const { return connections_; }
  // How many TLS handshakes resumed a session.
  int ResumedHandshakes() const { return resumed_; }
  // Waits up to `timeout` until `count` connections have been closed by the
  // server (their scripts returned).
  ::testing::AssertionResult WaitForClosed(int count, std::chrono::milliseconds timeout);

 private:
  void Serve();
  void Answer(int fd);

  Script script_;
  Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> resumed_{0};
  std::mutex mu_;
  std::condition_variable closed_cv_;
  int current_fd_ = -1;  // guarded by mu_
  int closed_ = 0;       // guarded by mu_
};

}  // namespace kelvo::testutil
