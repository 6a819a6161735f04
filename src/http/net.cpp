#include "http/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "http/text.h"

namespace kelvo::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<Address> GetAddrInfo(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string bare(Unbracket(host));
  int rc = getaddrinfo(bare.c_str(), port.c_str(), &hints, &list);
  std::vector<Address> out;
  if (rc == 0) {
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address a;
      std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
      a.length = ai->ai_addrlen;
      out.push_back(a);
    }
    freeaddrinfo(list);
  }
  return out;
}

// A lookup on its worker thread and the caller that may stop waiting for
// it: whichever ends last frees this.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<Address> result;
};

}  // namespace

Deadline::Deadline(Duration limit) : start_(Clock::now()), at_(Clock::time_point::max()) {
  if (limit <= Duration::zero()) return;
  limited_ = true;
  limit_ms_ = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  if (limit < Clock::time_point::max() - start_) {
    at_ = start_ + std::chrono::duration_cast<Clock::duration>(limit);
  }
}

int Deadline::PollTimeout() const {
  if (!limited_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

int64_t Deadline::ElapsedMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
}

Error Deadline::TimedOut(size_t received) const {
  return Errorf("Operation timed out after {} milliseconds with {} bytes received", limit_ms_,
                received);
}

std::vector<Address> SystemLookup(const std::string& host, const std::string& port) {
  return GetAddrInfo(host, port, 0);
}

Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port,
                                     std::string_view kind, const Deadline& deadline,
                                     const Lookup& lookup) {
  auto found = [&](std::vector<Address> addresses) -> Result<std::vector<Address>> {
    if (addresses.empty()) return Fail(Errorf("Could not resolve {}: {}", kind, host));
    return addresses;
  };
  if (IsIpLiteral(host)) return found(GetAddrInfo(host, port, AI_NUMERICHOST));

  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, lookup, host, port] {
      std::vector<Address> result = lookup(host, port);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(result);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(
        Errorf("Could not resolve {}: {}: cannot start a lookup: {}", kind, host, e.what()));
  }

  std::unique_lock lock(pending->mu);
  if (deadline.Limited()) {
    if (!pending->done_cv.wait_until(lock, deadline.At(), [&] { return pending->done; })) {
      return Fail(deadline.TimedOut(0));
    }
  } else {
    pending->done_cv.wait(lock, [&] { return pending->done; });
  }
  return found(std::move(pending->result));
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

Result<bool> WaitReady(int fd, short events, const Deadline& deadline) {
  while (true) {
    int timeout = deadline.PollTimeout();
    if (timeout == 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int rc = poll(&p, 1, timeout);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return Fail(Errorf("http: poll: {}", Reason(errno)));
  }
}

Result<Socket> Connect(const std::vector<Address>& addresses, std::string_view host,
                       std::string_view port, const Deadline& deadline) {
  int last_error = ENETUNREACH;
  for (const Address& address : addresses) {
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           IPPROTO_TCP));
    if (socket.Fd() < 0) {
      last_error = errno;
      continue;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&address.storage);
    if (connect(socket.Fd(), sa, address.length) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        last_error = errno;
        continue;
      }
      Result<bool> ready = WaitReady(socket.Fd(), POLLOUT, deadline);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(deadline.TimedOut(0));
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        last_error = error;
        continue;
      }
    }
    int one = 1;
    setsockopt(socket.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
  }
  return Fail(Errorf("Failed to connect to {} port {} after {} ms: {}", Unbracket(host), port,
                     deadline.ElapsedMillis(), std::strerror(last_error)));
}

Result<size_t> PlainStream::Read(char* data, size_t size) {
  if (deadline_.Passed()) return Fail(deadline_.TimedOut(received_));
  while (true) {
    ssize_t n = recv(fd_, data, size, 0);
    if (n >= 0) {
      received_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Errorf("http: cannot read the response: {}", Reason(errno)));
    }
    Result<bool> ready = WaitReady(fd_, POLLIN, deadline_);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(deadline_.TimedOut(received_));
  }
}

Status PlainStream::Write(std::string_view data) {
  while (!data.empty()) {
    if (deadline_.Passed()) return Fail(deadline_.TimedOut(received_));
    ssize_t n = send(fd_, data.data(), std::min(data.size(), kMaxWriteSize), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Errorf("http: cannot send the request: {}", Reason(errno)));
    }
    Result<bool> ready = WaitReady(fd_, POLLOUT, deadline_);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(deadline_.TimedOut(received_));
  }
  return Ok();
}

}  // namespace kelvo::http::detail
