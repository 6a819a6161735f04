/*
 * Provides a local port on which connection attempts hang. It listens with the smallest backlog,
 * never accepts, and opens connections until one stays pending, the sign that the accept queue is
 * full. The sockets stay open until destruction, as closing them would end that state.
 */
#include "testutil/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "testutil/loopback.h"

namespace kelvo::testutil {
namespace {

// How long a filler may take to connect before it counts as hanging.
constexpr int kConnectMillis = 200;
constexpr int kMaxFillers = 16;

}  // namespace

BlackHole::~BlackHole() {
  for (int fd : fillers_) close(fd);
  if (listener_ >= 0) close(listener_);
}

::testing::AssertionResult BlackHole::Open() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system pick a free port; getsockname reads it back.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return ::testing::AssertionFailure() << "cannot listen: " << std::strerror(errno);
  }
  port_ = ntohs(address.sin_port);
  const sockaddr_in target = Loopback(port_);
  while (fillers_.size() < kMaxFillers) {
    // Non-blocking, as the connect that finds the queue full would otherwise hang here.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ::testing::AssertionFailure() << "socket: " << std::strerror(errno);
    // Stored before connecting, so the destructor closes it on every path.
    fillers_.push_back(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) continue;
    if (errno != EINPROGRESS) {
      return ::testing::AssertionFailure() << "connect: " << std::strerror(errno);
    }
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // No result within the time: the queue is full.
    if (poll(&p, 1, kConnectMillis) == 0) return ::testing::AssertionSuccess();
    int error = 0;
    socklen_t error_length = sizeof error;
    // Writable means finished, not connected; the outcome is in SO_ERROR.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (error != 0) return ::testing::AssertionFailure() << "connect: " << std::strerror(error);
  }
  return ::testing::AssertionFailure()
         << "the accept queue took " << kMaxFillers << " connections and did not fill";
}

}  // namespace kelvo::testutil
