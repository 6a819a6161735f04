#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/duration.h"
#include "http/net.h"
#include "http/tls.h"

// Connections that outlive one exchange, and TLS sessions that outlive their
// connection, so that a client which talks to the same servers again and
// again does not pay a new connection and a full handshake each time.
namespace kelvo::http::detail {

// One connection to a server (or, for plain http through a proxy, to the
// proxy) and the stream of its bytes.
struct Connection {
  Connection(Socket s, const Deadline& deadline)
      : socket(std::move(s)), plain(socket.Fd(), deadline) {}

  Stream& stream() { return tls ? static_cast<Stream&>(*tls) : plain; }
  // For an idle connection: nothing arrived, not even its end (see
  // TlsStream::QuietIdle and detail::QuietIdle).
  bool QuietIdle() { return tls ? tls->QuietIdle() : detail::QuietIdle(socket.Fd()); }

  // Declared in this order so that TLS ends (close_notify) before the
  // socket closes.
  Socket socket;
  PlainStream plain;
  std::unique_ptr<TlsStream> tls;
  // When the connection was last put aside.
  std::chrono::steady_clock::time_point idle_since;
};

// The idle connections of a client: at most one per origin (scheme, host
// and port, and the proxy that the connection goes through), each kept for
// at most `keep_idle` after its last exchange. A connection taken is the
// taker's alone until it is put back. Safe to use from several threads at
// once.
//
// There is no timer: connections idle past the limit are closed whenever
// the pool is next used, and never handed out.
class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionPool(Duration keep_idle) : keep_idle_(keep_idle) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The idle connection of `origin`, or null when there is none that has
  // been idle for less than the limit and is still quiet (a connection that
  // the server has closed, or that has unasked bytes to read, is closed
  // here).
  std::unique_ptr<Connection> Take(const std::string& origin, Clock::time_point now);
  // Keeps `connection`, whose last answer has been read whole, as the idle
  // connection of `origin`, in place of one that is there already (which is
  // closed).
  void Put(const std::string& origin, std::unique_ptr<Connection> connection,
           Clock::time_point now);
  // How many connections are idle now, closed ones not yet noticed included.
  size_t Idle();

 private:
  // Moves the connections that have been idle for the limit or longer into
  // `closing`. Needs mu_.
  void TakeExpired(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& closing);

  const Duration keep_idle_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Connection>> idle_;  // guarded by mu_
};

// The newest resumable TLS session of each origin of a client. A session is
// offered to one handshake only (Take removes it); the answer over that
// connection brings the next (Keep). Sessions are kept per host name, so one
// is never offered to a handshake with another name, and per client, whose
// trusted CAs verified the certificate when the session was made. Safe to
// use from several threads at once.
class TlsSessions {
 public:
  // Origins with a session at most; a new one pushes out another's.
  static constexpr size_t kMaxOrigins = 16;

  Session Take(const std::string& origin);
  void Keep(const std::string& origin, Session session);

 private:
  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // guarded by mu_
};

}  // namespace kelvo::http::detail
