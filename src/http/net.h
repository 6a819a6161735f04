#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "http/client.h"

// Sockets for the HTTP client: name resolution, connecting and plain reads
// and writes, all bounded by one deadline per exchange.
namespace kelvo::http::detail {

// The time limit of one exchange, counted from when it was made.
class Deadline {
 public:
  // A limit of zero (or less) means none.
  explicit Deadline(Duration limit);

  bool Limited() const { return limited_; }
  std::chrono::steady_clock::time_point At() const { return at_; }
  // What is left for poll(): milliseconds rounded up, 0 once passed, -1
  // without a limit.
  int PollTimeout() const;
  bool Passed() const { return limited_ && std::chrono::steady_clock::now() >= at_; }
  int64_t ElapsedMillis() const;
  // "Operation timed out after <limit> milliseconds with <received> bytes
  // received".
  Error TimedOut(size_t received) const;

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point at_;
  int64_t limit_ms_ = 0;
  bool limited_ = false;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// getaddrinfo().
std::vector<Address> SystemLookup(const std::string& host, const std::string& port);

// The most name lookups that run at once in the process: a resolver that
// hangs holds at most this many threads, however many requests wait.
inline constexpr size_t kMaxLookups = 4;

// The addresses of `host` (a name, an IPv4 address or a bracketed IPv6
// address) at `port`, in the order that the lookup gives them. An IP address
// is taken as it is. A name is looked up on a thread of its own, so that
// the caller can give up at the deadline: the lookup then finishes on its
// own. Requests for the same host and port share the lookup in progress and
// its result, and no more than kMaxLookups lookups run at once: a request
// that finds no free place waits for one within its deadline. A host
// without addresses gives "Could not resolve <kind>: <host>", `kind` being
// "host" or "proxy"; a lookup not done by the deadline gives the deadline's
// TimedOut error. An empty `lookup` is SystemLookup.
Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port,
                                     std::string_view kind, const Deadline& deadline,
                                     const Lookup& lookup = SystemLookup);

// Owns a file descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The order in which Connect tries `addresses`: the family of the first
// one, then the other family, and so on by turns, each family in its own
// order; so a host whose IPv6 addresses all drop packets still gets its
// IPv4 address tried second.
std::vector<Address> AttemptOrder(const std::vector<Address>& addresses);

// A non-blocking TCP connection (with TCP_NODELAY) to one of `addresses`,
// tried in AttemptOrder: an attempt that has not connected after
// `attempt_delay` goes on while the next address is tried beside it, an
// attempt that fails makes way for the next at once, and the first
// connection made wins (the other attempts are closed). `host` and `port`
// name the peer when every attempt fails: "Failed to connect to <host> port
// <port> after <n> ms: <reason>" (the reason of the last failure); at the
// deadline, the deadline's TimedOut error.
Result<Socket> Connect(const std::vector<Address>& addresses, std::string_view host,
                       std::string_view port, const Deadline& deadline, Duration attempt_delay);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); false once the
// deadline has passed.
Result<bool> WaitReady(int fd, short events, const Deadline& deadline);

// The most bytes that a stream hands to the network in one call, so that
// the deadline is looked at between calls even while the peer keeps up.
inline constexpr size_t kMaxWriteSize = 64 * 1024;

// A byte stream of a connection, plain or TLS. Reads and writes fail with
// the deadline's TimedOut error once it has passed, even when the peer keeps
// up. A kept connection's stream serves one exchange after another, each
// under the deadline of its own (Rebind), which must outlive its use.
class Stream {
 public:
  explicit Stream(const Deadline& deadline) : deadline_(&deadline) {}
  virtual ~Stream() = default;
  // Up to `size` bytes, at least one; zero when the peer has ended the
  // stream.
  virtual Result<size_t> Read(char* data, size_t size) = 0;
  virtual Status Write(std::string_view data) = 0;

  // The next exchange: its deadline, and no bytes received yet.
  void Rebind(const Deadline& deadline) {
    deadline_ = &deadline;
    received_ = 0;
  }
  // The bytes that reads returned since the stream was made or rebound.
  size_t Received() const { return received_; }

 protected:
  const Deadline& deadline() const { return *deadline_; }

  size_t received_ = 0;

 private:
  const Deadline* deadline_;
};

// The connection's bytes as they are. Writes never raise SIGPIPE.
class PlainStream : public Stream {
 public:
  PlainStream(int fd, const Deadline& deadline) : Stream(deadline), fd_(fd) {}

  Result<size_t> Read(char* data, size_t size) override;
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Whether the idle connection `fd` shows nothing to read, no end and no
// error: a peer that closed it or sent something unasked has made it unfit
// for another request.
bool QuietIdle(int fd);

}  // namespace kelvo::http::detail
