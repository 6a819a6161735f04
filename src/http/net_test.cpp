/*
 * These tests drive address resolution, connecting and the order of connection attempts against
 * real loopback sockets and fake lookups. The resolving tests pass in a lookup function that
 * fails, returns nothing or hangs, so the outcome depends on no name server except where
 * "localhost" is looked up. The connecting tests share a fixture that supplies one listening port
 * and one refusing port, and add a port that never answers where an attempt must hang. Timing is
 * checked from both sides: a lower bound proves that a wait took place, and a generous upper bound
 * proves that it ended early. The ordering tests open no socket at all.
 */
#include "http/net.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testutil/black_hole.h"

namespace kelvo::http::detail {
namespace {

using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// The port in host byte order, whichever of the two families the address has; anything that is not
// AF_INET is read as IPv6.
int PortOf(const Address& a) {
  if (a.storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

// An address for 127.0.0.1. Port 0 is useful too: bind then lets the kernel pick a free port.
Address Loopback(int port) {
  Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

// Stands in for a lookup that must not happen: a call marks the test as failed without stopping
// it, and the empty result gives the caller no address to go on with.
std::vector<Address> NeverCalled(const std::string& host, const std::string&) {
  ADD_FAILURE() << "looked up " << host;
  return {};
}

// The IPv6 case is written with brackets, as it stands in a URL, and must still yield one AF_INET6
// address. The port has to be filled in although no lookup supplies it.
TEST(ResolveTest, IpAddressesAreTakenAsTheyAre) {
  const struct {
    std::string host;
    int family;
  } cases[] = {{"127.0.0.1", AF_INET}, {"10.1.2.3", AF_INET}, {"[::1]", AF_INET6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Result<std::vector<Address>> r = Resolve(c.host, "8443", "host", Deadline(1s), NeverCalled);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].storage.ss_family, c.family);
    EXPECT_EQ(PortOf((*r)[0]), 8443);
  }
}

TEST(ResolveTest, NamesAreLookedUp) {
  Result<std::vector<Address>> local = Resolve("localhost", "80", "host", Deadline(5s));
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  ASSERT_FALSE(local->empty());
  EXPECT_EQ(PortOf(local->front()), 80);

  // An empty list is how a lookup says that the host has no addresses. The zero deadline means no
  // limit, so the error can only come from that empty list and not from a timeout, and its text
  // must carry the "proxy" kind.
  auto nothing = [](const std::string&, const std::string&) { return std::vector<Address>{}; };
  Result<std::vector<Address>> missing =
      Resolve("proxy.lan", "3128", "proxy", Deadline(Duration::zero()), nothing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "Could not resolve proxy: proxy.lan");
}

// A lookup that hangs until released, as one does when the name server
// does not answer.
struct HangingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool finished = false;
};

TEST(ResolveTest, GivesUpOnAHangingLookupAtTheDeadline) {
  // Shared ownership matters: the lookup runs on a thread that outlives the call to Resolve, so
  // the lambda holds its own reference to the state instead of pointing into the test's stack.
  auto state = std::make_shared<HangingLookup>();
  Lookup hanging = [state](const std::string&, const std::string&) {
    std::unique_lock lock(state->mu);
    // The wait gives up the mutex, so the test can set the flag meanwhile. The 30 second cap ends
    // the thread even if the test returns early and never releases it.
    state->cv.wait_for(lock, 30s, [&] { return state->released; });
    state->finished = true;
    state->cv.notify_all();
    return std::vector<Address>{Loopback(443)};
  };

  // The measured time must reach 200 ms but stay far below the 30 seconds for which the lookup
  // would hang.
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<Address>> r = Resolve("slow.example", "443", "host", Deadline(200ms), hanging);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Operation timed out after 200 milliseconds with 0 bytes received");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);

  // The lookup still ends on its own; its result goes nowhere.
  std::unique_lock lock(state->mu);
  // Set with the mutex held; the wait below then hands the mutex over so that the lookup can wake
  // and report that it finished.
  state->released = true;
  state->cv.notify_all();
  EXPECT_TRUE(state->cv.wait_for(lock, 10s, [&] { return state->finished; }));
}

TEST(ResolveTest, RequestsForOneHostWaitForTheLookupInProgress) {
  auto state = std::make_shared<HangingLookup>();
  // Counts the lookups started, from whatever thread runs them, hence the atomic.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Lookup hanging = [state, calls](const std::string&, const std::string&) {
    ++*calls;
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, 30s, [&] { return state->released; });
    state->finished = true;
    state->cv.notify_all();
    return std::vector<Address>{Loopback(443)};
  };
  const std::string timed_out = "Operation timed out after 300 milliseconds with 0 bytes received";

  // Every request comes while the one lookup hangs: none starts another,
  // each gives up at its own deadline.
  std::vector<Result<std::vector<Address>>> results(3, Fail(Error("not done")));
  {
    // The threads join when this scope closes. Only then may the vector grow by the fourth result,
    // since growing can move the elements that the threads write to.
    std::vector<std::jthread> requests;
    for (auto& result : results) {
      requests.emplace_back(
          [&] { result = Resolve("shared.example", "443", "host", Deadline(300ms), hanging); });
    }
  }
  results.push_back(Resolve("shared.example", "443", "host", Deadline(300ms), hanging));
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), timed_out);
  }
  EXPECT_EQ(calls->load(), 1);

  // Once it has ended, the next request gets an answer (its result, or that
  // of a lookup of its own).
  {
    std::unique_lock lock(state->mu);
    state->released = true;
    state->cv.notify_all();
    ASSERT_TRUE(state->cv.wait_for(lock, 10s, [&] { return state->finished; }));
  }
  // The released flag stays set, so if this request starts a second lookup, that one returns at
  // once instead of hanging.
  Result<std::vector<Address>> r = Resolve("shared.example", "443", "host", Deadline(10s), hanging);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(PortOf(r->front()), 443);
}

// Gives each test a port that accepts connections and one that refuses them. Nothing calls accept:
// the kernel completes the handshake for a listening socket, which is all that a connecting client
// waits for.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Address any = Loopback(0);
    ASSERT_EQ(bind(listener_.Fd(), reinterpret_cast<sockaddr*>(&any.storage), any.length), 0);
    ASSERT_EQ(listen(listener_.Fd(), 4), 0);
    // On input the length tells getsockname how much room there is, and on output it holds the
    // size used. That is why it is set again before the second call.
    socklen_t length = sizeof any.storage;
    ASSERT_EQ(getsockname(listener_.Fd(), reinterpret_cast<sockaddr*>(&any.storage), &length), 0);
    port_ = PortOf(any);
    // A port where nothing listens: bound once, then given up.
    Socket closed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Address spare = Loopback(0);
    ASSERT_EQ(bind(closed.Fd(), reinterpret_cast<sockaddr*>(&spare.storage), spare.length), 0);
    length = sizeof spare.storage;
    ASSERT_EQ(getsockname(closed.Fd(), reinterpret_cast<sockaddr*>(&spare.storage), &length), 0);
    closed_port_ = PortOf(spare);
  }

  Socket listener_;
  int port_ = 0;
  int closed_port_ = 0;
};

TEST_F(ConnectTest, TriesEachAddressInOrder) {
  Result<Socket> s =
      Connect({Loopback(closed_port_), Loopback(port_)}, "127.0.0.1", "x", Deadline(5s), 250ms);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // A listening socket becomes readable once a connection waits to be accepted, so this shows that
  // the second address was really reached.
  pollfd p{.fd = listener_.Fd(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "the listener saw no connection";
}

TEST_F(ConnectTest, NamesThePeerAndTheLastReason) {
  // The host is only text for the message: the address tried is the IPv4 loopback, yet the error
  // names the given host, without its brackets.
  Result<Socket> s =
      Connect({Loopback(closed_port_)}, "[::1]", std::to_string(closed_port_), Deadline(5s), 250ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Text(),
              MatchesRegex("Failed to connect to ::1 port " + std::to_string(closed_port_) +
                           " after [0-9]+ ms: Connection refused"));
}

// Counts the entries of /proc/self/fd. The descriptor that reads the directory is counted too, but
// equally in every call, so differences between two counts are exact.
size_t OpenFiles() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The port at the other end, which tells which of several addresses won; -1 when the socket is not
// connected.
int PeerPort(const Socket& s) {
  Address peer;
  peer.length = sizeof peer.storage;
  if (getpeername(s.Fd(), reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0) {
    return -1;
  }
  return PortOf(peer);
}

TEST_F(ConnectTest, AnAddressThatDropsPacketsCostsOnlyTheAttemptDelay) {
  testutil::BlackHole hole;
  ASSERT_TRUE(hole.Open());
  // Taken after the listener and the silent port are open, so that only what Connect leaves behind
  // can change the count.
  const size_t files = OpenFiles();
  auto start = std::chrono::steady_clock::now();
  Result<Socket> s =
      Connect({Loopback(hole.Port()), Loopback(port_)}, "127.0.0.1", "x", Deadline(10s), 100ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(PeerPort(*s), port_);
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 2s);
  // The attempt that hung was closed: only the winner is left open.
  EXPECT_EQ(OpenFiles(), files + 1);
}

TEST_F(ConnectTest, AFailedAttemptMakesWayAtOnce) {
  // The first address hangs; the second, tried beside it after the delay,
  // is refused, and the third is tried at once, not after another delay.
  testutil::BlackHole hole;
  ASSERT_TRUE(hole.Open());
  auto start = std::chrono::steady_clock::now();
  // The second attempt starts at 1500 ms and is refused at once. Waiting a further delay before
  // the third would take 3000 ms, which the 2700 ms limit below rules out.
  Result<Socket> s = Connect({Loopback(hole.Port()), Loopback(closed_port_), Loopback(port_)},
                             "127.0.0.1", "x", Deadline(30s), 1500ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(PeerPort(*s), port_);
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 2700ms);
}

TEST_F(ConnectTest, AttemptsThatHangEndAtTheDeadline) {
  testutil::BlackHole hole;
  ASSERT_TRUE(hole.Open());
  const size_t files = OpenFiles();
  auto start = std::chrono::steady_clock::now();
  // The second attempt joins the first after 50 ms, so both are pending when the deadline comes at
  // 300 ms, and the unchanged file count then shows that both were closed.
  Result<Socket> s = Connect({Loopback(hole.Port()), Loopback(hole.Port())}, "127.0.0.1", "x",
                             Deadline(300ms), 50ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "Operation timed out after 300 milliseconds with 0 bytes received");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(OpenFiles(), files);
}

// The IPv6 counterpart of Loopback. It is only sorted here, never connected to, and its port
// serves as a label.
Address V6(int port) {
  Address a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  in6->sin6_addr = in6addr_loopback;
  a.length = sizeof(sockaddr_in6);
  return a;
}

// "6:1" for an IPv6 address at port 1, "4:2" for IPv4 at port 2.
std::vector<std::string> Names(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const Address& a : addresses) {
    out.push_back((a.storage.ss_family == AF_INET6 ? "6:" : "4:") + std::to_string(PortOf(a)));
  }
  return out;
}

TEST(AttemptOrderTest, FamiliesTakeTurnsStartingWithTheFirst) {
  // In the first case the single IPv4 address moves up to second place, and the remaining IPv6
  // addresses follow in their own order once the other family has run out. The last case is an
  // empty list, which must stay empty.
  const struct {
    std::vector<Address> addresses;
    std::vector<std::string> order;
  } cases[] = {
      {{V6(1), V6(2), V6(3), Loopback(4)}, {"6:1", "4:4", "6:2", "6:3"}},
      {{Loopback(1), Loopback(2), V6(3), V6(4), V6(5)}, {"4:1", "6:3", "4:2", "6:4", "6:5"}},
      {{V6(1), Loopback(2), V6(3), Loopback(4)}, {"6:1", "4:2", "6:3", "4:4"}},
      {{Loopback(1), Loopback(2)}, {"4:1", "4:2"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(AttemptOrder(c.addresses)), c.order);
  }
}

}  // namespace
}  // namespace kelvo::http::detail
