/*
 * Turns a host name into a connected socket and moves bytes over it, all under one Deadline.
 * Resolve gets the addresses, on a separate thread when a name has to be looked up, because a
 * system lookup cannot be interrupted. Connect then tries them with staggered starts and keeps the
 * first that succeeds, and PlainStream reads and writes on that socket. Sockets are non-blocking:
 * a call that would block waits in poll() for no longer than the deadline leaves. Lookups is the
 * only state shared between threads, and its mutex guards all of it.
 */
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/thread_name.h"
#include "http/text.h"

namespace kelvo::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Any failure gives an empty list, which Resolve turns into its error. Brackets are stripped
// first, so [::1] is passed on as ::1.
std::vector<Address> GetAddrInfo(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address several times, once per type.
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

// `at` plus `delay`, or the latest time there is.
Clock::time_point Later(Clock::time_point at, Duration delay) {
  if (delay <= Duration::zero()) return at;
  // Compares with the room left before the maximum instead of adding first, since the sum could
  // overflow.
  if (delay >= Clock::time_point::max() - at) return Clock::time_point::max();
  return at + std::chrono::duration_cast<Clock::duration>(delay);
}

// The name lookups in progress in the process, each on a thread of its
// own: at most one per host and port, and kMaxLookups in all.
class Lookups {
 public:
  // Never destroyed: a lookup thread may outlive every caller, and main.
  static Lookups& Get() {
    static Lookups* const lookups = new Lookups;
    return *lookups;
  }

  // The addresses that the lookup of `host` at `port` found (perhaps none),
  // or the deadline's TimedOut error.
  Result<std::vector<Address>> Run(const std::string& host, const std::string& port,
                                   std::string_view kind, const Lookup& lookup,
                                   const Deadline& deadline) {
    const std::string key = host + " " + port;
    // Held from here until a Wait gives it up, so looking for a lookup in progress and registering
    // a new one are one step.
    std::unique_lock lock(mu_);
    // Join the lookup of the same host, or start one once there is room.
    if (!Wait(lock, deadline, [&] { return in_flight_.contains(key) || threads_ < kMaxLookups; })) {
      return Fail(deadline.TimedOut(0));
    }
    std::shared_ptr<Pending> pending;
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      pending = it->second;
    } else {
      pending = std::make_shared<Pending>();
      try {
        // Everything is captured by value, because the callers may time out and leave while the
        // lookup runs. The new thread cannot finish its bookkeeping before the entry and the count
        // below are in place: it needs mu_, which this caller holds until it waits.
        std::thread([this, pending, lookup, host, port, key] {
          NameThisThread("http-lookup");
          std::vector<Address> found;
          try {
            // Runs without mu_, so a slow lookup does not hold up the others.
            found = lookup(host, port);
          } catch (...) {
            // Nothing found: the callers say they could not resolve.
          }
          std::lock_guard done_lock(mu_);
          pending->result = std::move(found);
          pending->done = true;
          // Once the entry is gone, the next request for this key starts a new lookup; results are
          // not cached. Callers already waiting hold `pending` themselves and still get the
          // answer.
          if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == pending) {
            in_flight_.erase(it);
          }
          --threads_;
          // Wakes all, since waiters for a result and waiters for room share cv_, and a single
          // wake-up could reach the wrong one.
          cv_.notify_all();
        }).detach();
      } catch (const std::system_error& e) {
        // Nothing has been registered or counted yet, so there is nothing to undo.
        return Fail(
            Errorf("Could not resolve {}: {}: cannot start a lookup: {}", kind, host, e.what()));
      }
      in_flight_.emplace(key, pending);
      ++threads_;
    }
    // A caller that times out leaves the lookup running, and it goes on counting against
    // kMaxLookups until it returns.
    if (!Wait(lock, deadline, [&] { return pending->done; })) return Fail(deadline.TimedOut(0));
    // A copy, as other callers may be waiting for the same result.
    return pending->result;
  }

 private:
  // What the callers of one lookup share; guarded by mu_.
  struct Pending {
    bool done = false;
    std::vector<Address> result;
  };

  // Waits on cv_ until `ready`; false when the deadline came first.
  template <typename Ready>
  bool Wait(std::unique_lock<std::mutex>& lock, const Deadline& deadline, Ready ready) {
    if (!deadline.Limited()) {
      cv_.wait(lock, ready);
      return true;
    }
    // Returns the last value of `ready`, so a result that arrives right at the deadline still
    // counts.
    return cv_.wait_until(lock, deadline.At(), ready);
  }

  std::mutex mu_;
  // Signalled when a lookup ends: its callers, and those waiting for room.
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Pending>> in_flight_;
  size_t threads_ = 0;
};

// The connection is made: TCP_NODELAY for every request/reply exchange.
Socket Connected(Socket socket) {
  // Stops the kernel from holding back small writes. The result is ignored because the connection
  // works without the option, only perhaps slower.
  int one = 1;
  setsockopt(socket.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

}  // namespace

// A limit of zero or less means none. The milliseconds are for the message and are rounded up, so
// 1500 µs reads as 2. A limit too long for the clock leaves at_ at the maximum instead of
// overflowing.
Deadline::Deadline(Duration limit) : start_(Clock::now()), at_(Clock::time_point::max()) {
  if (limit <= Duration::zero()) return;
  limited_ = true;
  limit_ms_ = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  if (limit < Clock::time_point::max() - start_) {
    at_ = start_ + std::chrono::duration_cast<Clock::duration>(limit);
  }
}

// Gives poll() its timeout: -1 to wait without end, 0 once the deadline has passed. The rest is
// rounded up, so 0.4 ms left gives 1, because callers take 0 to mean that time is up.
int Deadline::PollTimeout() const {
  if (!limited_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

int64_t Deadline::ElapsedMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
}

// Names the limit that was set, not the time that actually went by.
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
  std::vector<Address> addresses;
  // A literal address needs no name service, so it is parsed right here, without a thread and
  // without asking a custom `lookup`.
  if (IsIpLiteral(host)) {
    addresses = GetAddrInfo(host, port, AI_NUMERICHOST);
  } else {
    Result<std::vector<Address>> found =
        Lookups::Get().Run(host, port, kind, lookup ? lookup : SystemLookup, deadline);
    if (!found) return Fail(found.error());
    addresses = std::move(*found);
  }
  if (addresses.empty()) return Fail(Errorf("Could not resolve {}: {}", kind, host));
  return addresses;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    // Leaves -1 behind, so the destructor of the moved-from socket does not close the descriptor a
    // second time.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

Result<bool> WaitReady(int fd, short events, const Deadline& deadline) {
  while (true) {
    // Worked out anew in each round, so interrupted polls do not stretch the wait.
    int timeout = deadline.PollTimeout();
    if (timeout == 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int rc = poll(&p, 1, timeout);
    // Also true for an error or hang-up on the socket; the caller's next recv or send then reports
    // it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return Fail(Errorf("http: poll: {}", Reason(errno)));
  }
}

// Alternates between the family of the first address and the rest, keeping the order within each.
// Three IPv6 addresses followed by one IPv4 come out as v6, v4, v6, v6, so a broken family delays
// the other by one attempt only.
std::vector<Address> AttemptOrder(const std::vector<Address>& addresses) {
  if (addresses.empty()) return {};
  std::vector<Address> first, other;
  for (const Address& a : addresses) {
    (a.storage.ss_family == addresses[0].storage.ss_family ? first : other).push_back(a);
  }
  std::vector<Address> out;
  out.reserve(addresses.size());
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

Result<Socket> Connect(const std::vector<Address>& addresses, std::string_view host,
                       std::string_view port, const Deadline& deadline, Duration attempt_delay) {
  const std::vector<Address> order = AttemptOrder(addresses);
  // The attempts in progress, and what poll() watches of them, in step.
  std::vector<Socket> attempts;
  std::vector<pollfd> watched;
  size_t next = 0;
  Clock::time_point next_start = Clock::now();
  // Reported when there was no address to try at all.
  int last_error = ENETUNREACH;
  while (true) {
    // The next address starts at once when nothing is in progress, otherwise when its time has
    // come.
    if (next < order.size() && (attempts.empty() || Clock::now() >= next_start)) {
      const Address& address = order[next++];
      Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             IPPROTO_TCP));
      if (socket.Fd() < 0) {
        last_error = errno;
        continue;
      }
      const auto* sa = reinterpret_cast<const sockaddr*>(&address.storage);
      if (connect(socket.Fd(), sa, address.length) == 0) return Connected(std::move(socket));
      // An interrupted connect() carries on in the background, so EINTR is treated like
      // EINPROGRESS.
      if (errno != EINPROGRESS && errno != EINTR) {
        last_error = errno;
        continue;
      }
      watched.push_back({.fd = socket.Fd(), .events = POLLOUT, .revents = 0});
      attempts.push_back(std::move(socket));
      next_start = Later(Clock::now(), attempt_delay);
      continue;
    }
    // Reached only when every address has been started and has failed.
    if (attempts.empty()) {
      return Fail(Errorf("Failed to connect to {} port {} after {} ms: {}", Unbracket(host), port,
                         deadline.ElapsedMillis(), std::strerror(last_error)));
    }

    int timeout = deadline.PollTimeout();
    if (timeout == 0) return Fail(deadline.TimedOut(0));
    if (next < order.size()) {
      int64_t until_next =
          std::chrono::ceil<std::chrono::milliseconds>(next_start - Clock::now()).count();
      int wait = static_cast<int>(std::clamp<int64_t>(until_next, 0, INT_MAX));
      // A negative timeout means no deadline, so only the start of the next attempt bounds the
      // wait.
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    int rc = poll(watched.data(), watched.size(), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("http: poll: {}", Reason(errno)));
    }
    // The index advances only past quiet entries; after an erase the following entry has moved
    // into place i.
    for (size_t i = 0; i < watched.size();) {
      if (watched[i].revents == 0) {
        ++i;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // poll() reports that an attempt has ended, not how; SO_ERROR holds the outcome, with 0 for
      // connected.
      if (getsockopt(watched[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      // Returning destroys `attempts`, which closes the connections that lost.
      if (error == 0) return Connected(std::move(attempts[i]));
      last_error = error;
      attempts.erase(attempts.begin() + static_cast<ptrdiff_t>(i));
      watched.erase(watched.begin() + static_cast<ptrdiff_t>(i));
      // A failed attempt makes way for the next at once.
      next_start = Clock::now();
    }
  }
}

Result<size_t> PlainStream::Read(char* data, size_t size) {
  // Checked before every recv, because a peer that always has data ready would otherwise never
  // bring the code to a wait, and the limit would not hold.
  if (deadline().Passed()) return Fail(deadline().TimedOut(received_));
  while (true) {
    ssize_t n = recv(fd_, data, size, 0);
    // Zero is the end of the stream and is passed to the caller as such.
    if (n >= 0) {
      received_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Errorf("http: cannot read the response: {}", Reason(errno)));
    }
    Result<bool> ready = WaitReady(fd_, POLLIN, deadline());
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(deadline().TimedOut(received_));
  }
}

Status PlainStream::Write(std::string_view data) {
  while (!data.empty()) {
    if (deadline().Passed()) return Fail(deadline().TimedOut(received_));
    // The size cap brings the deadline check round between pieces of a large body. MSG_NOSIGNAL
    // turns a write to a closed connection into an EPIPE error instead of a signal that ends the
    // process.
    ssize_t n = send(fd_, data.data(), std::min(data.size(), kMaxWriteSize), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Errorf("http: cannot send the request: {}", Reason(errno)));
    }
    Result<bool> ready = WaitReady(fd_, POLLOUT, deadline());
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(deadline().TimedOut(received_));
  }
  return Ok();
}

bool QuietIdle(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int rc;
  do {
    // A zero timeout only looks and does not wait. The end of the stream also counts as readable,
    // so a connection closed by the server is not quiet, and neither is one on which poll() fails.
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace kelvo::http::detail
