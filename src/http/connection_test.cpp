/*
 * Exercises the connection pool over socket pairs and the session store with blank sessions,
 * without any network. The pool is told the time by its caller, so the tests hand it made-up times
 * counted from t0 and never sleep. Whether the pool closed a connection is seen from the other end
 * of its pair.
 */
#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

namespace kelvo::http::detail {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionPool::Clock;

// Static because connections keep using the deadline after the call that made them.
const Deadline& Unlimited() {
  static const Deadline none(Duration::zero());
  return none;
}

// A connection over one end of a socket pair; `server` is the other end.
struct Pair {
  std::unique_ptr<Connection> connection;
  Socket server;
  // Kept as a bare number to recognise the connection by after it has moved into the pool; the
  // Connection owns the descriptor.
  int client_fd = -1;
};

Pair MakePair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_unique<Connection>(Socket(fds[0]), Unlimited()), Socket(fds[1]), fds[0]};
}

// Whether the client has closed its end: the server reads the end of the
// stream (or a reset, when the client left bytes unread).
bool ClosedByClient(const Pair& pair) {
  char byte;
  ssize_t n = recv(pair.server.Fd(), &byte, 1, MSG_DONTWAIT);
  // An open, silent client gives EAGAIN instead, which counts as not closed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(ConnectionPoolTest, KeepsOneIdleConnectionPerOrigin) {
  ConnectionPool pool(10s);
  const Clock::time_point t0 = Clock::now();
  Pair first = MakePair();
  Pair second = MakePair();
  pool.Put("https://a:443", std::move(first.connection), t0);
  pool.Put("https://a:443", std::move(second.connection), t0 + 1s);
  EXPECT_TRUE(ClosedByClient(first)) << "the older idle connection stays open";
  EXPECT_FALSE(ClosedByClient(second));
  EXPECT_EQ(pool.Idle(), 1u);

  EXPECT_EQ(pool.Take("https://b:443", t0 + 2s), nullptr);
  // Same host and port but another scheme is another origin.
  EXPECT_EQ(pool.Take("http://a:443", t0 + 2s), nullptr);
  std::unique_ptr<Connection> taken = pool.Take("https://a:443", t0 + 2s);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->socket.Fd(), second.client_fd);
  // Taken is the taker's alone.
  EXPECT_EQ(pool.Take("https://a:443", t0 + 2s), nullptr);
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(ConnectionPoolTest, ConnectionIdleForTheKeepTimeIsClosed) {
  ConnectionPool pool(10s);
  const Clock::time_point t0 = Clock::now();
  Pair pair = MakePair();
  pool.Put("o", std::move(pair.connection), t0);
  // One nanosecond short of the limit, so still handed out.
  std::unique_ptr<Connection> taken = pool.Take("o", t0 + 10s - 1ns);
  ASSERT_NE(taken, nullptr) << "idle for less than the keep time";

  // The idle time starts anew with each Put: taken at t0 + 30s, the connection has been idle for
  // exactly 10 s and is expired.
  pool.Put("o", std::move(taken), t0 + 20s);
  EXPECT_EQ(pool.Take("o", t0 + 30s), nullptr);
  EXPECT_TRUE(ClosedByClient(pair));

  // Expired connections of other origins close whenever the pool is used.
  Pair other = MakePair();
  pool.Put("other", std::move(other.connection), t0);
  // Asks for "o", yet the sweep closes "other", idle for 10 s by then.
  EXPECT_EQ(pool.Take("o", t0 + 10s), nullptr);
  EXPECT_TRUE(ClosedByClient(other));
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(ConnectionPoolTest, ConnectionTheServerClosedOrSpokeOnIsNotHandedOut) {
  const struct {
    std::string name;
    bool close;  // else: send a byte
  } cases[] = {{"closed", true}, {"unasked bytes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPool pool(10s);
    const Clock::time_point t0 = Clock::now();
    Pair pair = MakePair();
    Pair quiet = MakePair();
    pool.Put("o", std::move(pair.connection), t0);
    pool.Put("quiet", std::move(quiet.connection), t0);
    if (c.close) {
      // Assigning an empty Socket closes the server's end.
      pair.server = Socket();
    } else {
      ASSERT_EQ(send(pair.server.Fd(), "x", 1, MSG_NOSIGNAL), 1);
    }
    EXPECT_EQ(pool.Take("o", t0 + 1s), nullptr);
    // In the other case the test has closed its own end and has nothing left to read from.
    if (!c.close) {
      EXPECT_TRUE(ClosedByClient(pair));
    }
    // A bad connection of one origin must not affect another's.
    EXPECT_NE(pool.Take("quiet", t0 + 1s), nullptr);
  }
}

TEST(TlsSessionsTest, SessionIsOfferedOnceAndOriginsAreBounded) {
  TlsSessions sessions;
  sessions.Keep("a", Session(SSL_SESSION_new()));
  sessions.Keep("b", nullptr);
  EXPECT_EQ(sessions.Take("b"), nullptr);
  EXPECT_NE(sessions.Take("a"), nullptr);
  EXPECT_EQ(sessions.Take("a"), nullptr) << "a session is offered to one handshake only";

  // The `<=` makes 17 origins, one more than the store holds.
  for (size_t i = 0; i <= TlsSessions::kMaxOrigins; ++i) {
    sessions.Keep("origin " + std::to_string(i), Session(SSL_SESSION_new()));
  }
  size_t kept = 0;
  for (size_t i = 0; i <= TlsSessions::kMaxOrigins; ++i) {
    // Adds one for each session found. Only the total is checked, not which origin lost its
    // session.
    kept += sessions.Take("origin " + std::to_string(i)) != nullptr;
  }
  EXPECT_EQ(kept, TlsSessions::kMaxOrigins);
}

}  // namespace
}  // namespace kelvo::http::detail
