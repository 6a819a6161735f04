/*
 * Serves one connection at a time on a single thread, so a client that connects while a script
 * runs waits in the listen backlog. Start binds the socket and launches Serve, which records each
 * accepted descriptor in current_fd_ and passes it to Answer; that does the TLS handshake if
 * needed and runs the script on a Peer. Stop, called from another thread, shuts the recorded
 * descriptor down to wake a script blocked on it. Serve alone closes accepted descriptors, under
 * mu_.
 */
#include "testutil/scripted_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "testutil/https_server.h"

namespace kelvo::testutil {
namespace {

// Set on each accepted socket for both directions; a read that runs into it looks like a close to
// the script.
constexpr timeval kIoTimeout{.tv_sec = 10, .tv_usec = 0};

// Keeps the length, so an offset found in the result is valid in the original too. The unsigned
// char parameter matters because std::tolower is undefined for negative values.
std::string Lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Folds close, error and timeout into 0. It does not look at buffer_, so a caller that wants
// earlier bytes must take them from there first.
size_t Peer::Receive(char* data, size_t size) {
  if (ssl_ != nullptr) {
    size_t n = 0;
    return SSL_read_ex(ssl_, data, size, &n) == 1 ? n : 0;
  }
  while (true) {
    ssize_t n = recv(fd_, data, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

std::string Peer::ReadUntil(std::string_view terminator) {
  char chunk[16 * 1024];
  while (true) {
    // Searches the whole buffer after each read, so a terminator split between two reads is found:
    // "ab\r" and then "\nc" with terminator "\r\n" gives "ab\r\n" and leaves "c".
    if (size_t at = buffer_.find(terminator); at != std::string::npos) {
      std::string out = buffer_.substr(0, at + terminator.size());
      buffer_.erase(0, at + terminator.size());
      return out;
    }
    size_t n = Receive(chunk, sizeof chunk);
    if (n == 0) return "";
    buffer_.append(chunk, n);
  }
}

std::string Peer::ReadRequest() {
  std::string head = ReadUntil("\r\n\r\n");
  if (head.empty()) return "";
  size_t length = 0;
  std::string lowered = Lowered(head);
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
  // does not match. The pattern is 17 characters long, and std::stoul skips the space after it and
  // stops at the line's end. Without the header the body is empty.
  if (size_t at = lowered.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(head.substr(at + 17));
  }
  char chunk[16 * 1024];
  // Part of the body may have come in with the head. If the client closes early, the short body is
  // returned; bytes beyond `length` stay buffered for the next request.
  while (buffer_.size() < length) {
    size_t n = Receive(chunk, sizeof chunk);
    if (n == 0) break;
    buffer_.append(chunk, n);
  }
  size_t take = std::min(length, buffer_.size());
  std::string body = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return head + body;
}

void Peer::WaitForClose() {
  char chunk[4096];
  while (Receive(chunk, sizeof chunk) > 0) {
  }
}

void Peer::WaitForHangUp() {
  // POLLRDHUP reports the client's close without any read. A poll interrupted by a signal starts
  // again with the full 10 s.
  pollfd p{.fd = fd_, .events = POLLRDHUP, .revents = 0};
  while (poll(&p, 1, 10'000) < 0 && errno == EINTR) {
  }
}

void Peer::HangUp() {
  // Keeps Answer from trying to send close_notify after the FIN. The descriptor stays open here,
  // as Serve closes it.
  close_notify_ = false;
  shutdown(fd_, SHUT_WR);
}

// Loops because one call may take only part of the data. MSG_NOSIGNAL covers plain sockets; TLS
// writes have no such flag and rely on Serve blocking SIGPIPE.
bool Peer::Send(std::string_view data) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) return false;
      data.remove_prefix(n);
      continue;
    }
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Peer::ServerName() const {
  if (ssl_ == nullptr) return "";
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

ScriptedServer::ScriptedServer(Script script, Options options)
    : script_(std::move(script)), options_(std::move(options)) {}

ScriptedServer::~ScriptedServer() {
  // Joins the thread first, since Serve uses both the listening socket and ctx_.
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  SSL_CTX_free(ctx_);
}

::testing::AssertionResult ScriptedServer::Start() {
  if (options_.tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx_, Certificates().server_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, Certificates().server_key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      return ::testing::AssertionFailure() << "cannot load the test certificate";
    }
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) {
    return ::testing::AssertionFailure() << "bad address " << options_.address;
  }
  socklen_t length = sizeof addr;
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back; port_ is
  // set before the thread starts.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return ::testing::AssertionFailure()
           << "cannot listen on " << options_.address << ": " << std::strerror(errno);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return ::testing::AssertionSuccess();
}

void ScriptedServer::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // While current_fd_ is set, Serve cannot have closed it, so the number cannot belong to
    // another file by now.
    if (current_fd_ >= 0) shutdown(current_fd_, SHUT_RDWR);
  }
  // Joined without mu_, which Serve needs to finish the connection.
  thread_.join();
}

::testing::AssertionResult ScriptedServer::WaitForClosed(int count,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (closed_cv_.wait_for(lock, timeout, [&] { return closed_ >= count; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << closed_ << " connections closed after " << timeout.count() << " ms, not " << count;
}

std::string ScriptedServer::Url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", options_.tls ? "https" : "http", options_.address, port_,
                     path);
}

void ScriptedServer::Serve() {
  // A script may write to a client that has gone: that must not end the
  // test process. SIGPIPE goes to the writing thread, so blocking it here
  // leaves the test's own threads as they are.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  while (!stopping_) {
    pollfd p{.fd = listen_fd_, .events = POLLIN, .revents = 0};
    // The short poll lets the loop notice stopping_ while no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIoTimeout, sizeof kIoTimeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
    {
      std::lock_guard lock(mu_);
      // Stop may have run since the loop's check, when there was no current_fd_ to shut down;
      // starting the script now could keep its join waiting.
      if (stopping_) {
        close(fd);
        break;
      }
      current_fd_ = fd;
    }
    Answer(fd);
    {
      std::lock_guard lock(mu_);
      current_fd_ = -1;
      close(fd);
      ++closed_;
    }
    closed_cv_.notify_all();
  }
}

void ScriptedServer::Answer(int fd) {
  SSL* ssl = nullptr;
  if (ctx_ != nullptr) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // After a failed handshake the script never runs, but Serve still counts the connection as
    // closed.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    if (SSL_session_reused(ssl) == 1) ++resumed_;
  }
  Peer peer(fd, ssl);
  script_(peer);
  if (ssl != nullptr) {
    // A single call sends close_notify without waiting for the client's own. SSL_free leaves the
    // descriptor open for Serve.
    if (peer.CloseNotify()) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace kelvo::testutil
