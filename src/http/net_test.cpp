#include "http/net.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace kelvo::http::detail {
namespace {

using ::testing::MatchesRegex;
using namespace std::chrono_literals;

int PortOf(const Address& a) {
  if (a.storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

Address Loopback(int port) {
  Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

std::vector<Address> NeverCalled(const std::string& host, const std::string&) {
  ADD_FAILURE() << "looked up " << host;
  return {};
}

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
  auto state = std::make_shared<HangingLookup>();
  Lookup hanging = [state](const std::string&, const std::string&) {
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, 30s, [&] { return state->released; });
    state->finished = true;
    state->cv.notify_all();
    return std::vector<Address>{Loopback(443)};
  };

  auto start = std::chrono::steady_clock::now();
  Result<std::vector<Address>> r = Resolve("slow.example", "443", "host", Deadline(200ms), hanging);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Operation timed out after 200 milliseconds with 0 bytes received");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);

  // The lookup still ends on its own; its result goes nowhere.
  std::unique_lock lock(state->mu);
  state->released = true;
  state->cv.notify_all();
  EXPECT_TRUE(state->cv.wait_for(lock, 10s, [&] { return state->finished; }));
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Address any = Loopback(0);
    ASSERT_EQ(bind(listener_.Fd(), reinterpret_cast<sockaddr*>(&any.storage), any.length), 0);
    ASSERT_EQ(listen(listener_.Fd(), 4), 0);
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
      Connect({Loopback(closed_port_), Loopback(port_)}, "127.0.0.1", "x", Deadline(5s));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  pollfd p{.fd = listener_.Fd(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "the listener saw no connection";
}

TEST_F(ConnectTest, NamesThePeerAndTheLastReason) {
  Result<Socket> s =
      Connect({Loopback(closed_port_)}, "[::1]", std::to_string(closed_port_), Deadline(5s));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Text(),
              MatchesRegex("Failed to connect to ::1 port " + std::to_string(closed_port_) +
                           " after [0-9]+ ms: Connection refused"));
}

}  // namespace
}  // namespace kelvo::http::detail
