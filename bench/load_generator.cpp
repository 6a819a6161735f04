// The benchmark's load: N discovery requests on one connection, each with a
// unique "uid", at most K in flight, QoS 1; replies are matched by "corid".
// Prints one line of figures: round trips per second, latency percentiles
// and how many requests got no answer within the time limit.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both topics carry traffic for the whole bus, so replies to other clients can arrive here too;
// OnMessage sorts them out by prefix.
constexpr char kRequestTopic[] = "pt:j1/mt:cmd/rt:discovery";
constexpr char kReplyTopic[] = "pt:j1/mt:evt/rt:discovery";

// Shared by the main thread and the network thread that mosquitto_loop_start creates. The mutex
// guards the flags, counters and vector elements; prefix and the vector sizes are fixed before
// that thread starts, which is why OnMessage may read prefix without the lock.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  int in_flight = 0;
  int answered = 0;
  std::string prefix;
  std::vector<Clock::time_point> sent;
  std::vector<double> latency_us;  // -1 until answered
};

// A plain text scan, not a JSON parser: it finds "key":" with no space after the colon and stops
// at the next quote, without undoing escapes. The result points into the payload, so it must not
// outlive the message.
std::string_view JsonString(std::string_view json, std::string_view key) {
  std::string pattern = "\"" + std::string(key) + "\":\"";
  auto at = json.find(pattern);
  if (at == std::string_view::npos) return {};
  at += pattern.size();
  auto end = json.find('"', at);
  if (end == std::string_view::npos) return {};
  return json.substr(at, end - at);
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
  // Taken before parsing and locking, so that neither adds to the measured latency.
  auto now = Clock::now();
  auto* s = static_cast<State*>(obj);
  std::string_view corid =
      JsonString({static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)},
                 "corid");
  if (!corid.starts_with(s->prefix)) return;
  int index = std::atoi(std::string(corid.substr(s->prefix.size())).c_str());
  std::lock_guard lock(s->mu);
  // QoS 1 may deliver a reply twice. The -1 marker lets only the first one count; a second would
  // lower in_flight again and let more than K requests out.
  if (index < 0 || index >= static_cast<int>(s->sent.size()) || s->latency_us[index] >= 0) return;
  s->latency_us[index] = std::chrono::duration<double, std::micro>(now - s->sent[index]).count();
  --s->in_flight;
  ++s->answered;
  // Wakes main in either of its waits: for a free slot or for the last answer.
  s->cv.notify_all();
}

void OnSubscribe(mosquitto*, void* obj, int, int, const int*) {
  auto* s = static_cast<State*>(obj);
  std::lock_guard lock(s->mu);
  s->subscribed = true;
  s->cv.notify_all();
}

// Sorts its own copy and picks the nearest rank. With 100 values, 0.5 gives index 50 (49.5 + 0.5),
// 0.99 gives 98 and 1.0 gives 99, the maximum.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST PORT N K [TIMEOUT_S]\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[3]);
  // At least 1, because with 0 the send loop would never see a free slot and would sit until the
  // deadline.
  const int k = std::max(1, std::atoi(argv[4]));
  const int timeout_s = argc > 5 ? std::atoi(argv[5]) : 30;

  State s;
  // The clock reading sets this run's uids apart from those of other runs, whose late replies
  // would otherwise be matched here.
  s.prefix = "bench-" + std::to_string(Clock::now().time_since_epoch().count()) + "-";
  s.sent.resize(n);
  s.latency_us.assign(n, -1);

  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, &s);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(m, 0);  // no client-side limit on outgoing QoS 1
  mosquitto_message_callback_set(m, OnMessage);
  mosquitto_subscribe_callback_set(m, OnSubscribe);
  if (mosquitto_connect(m, argv[1], std::atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "load: cannot connect\n");
    return 1;
  }
  mosquitto_loop_start(m);
  mosquitto_subscribe(m, nullptr, kReplyTopic, 1);
  {
    std::unique_lock lock(s.mu);
    // A request sent before the subscription stands could lose its reply.
    s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.subscribed; });
  }

  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::seconds(timeout_s);
  for (int i = 0; i < n; ++i) {
    std::string uid = s.prefix + std::to_string(i);
    std::string request = R"({"type":"cmd.discovery.request","serv":"system","val_t":"null",)"
                          R"("val":null,"tags":null,"props":null,"ver":"1","corid":"",)"
                          R"("ctime":"2026-01-01T00:00:00Z","uid":")" +
                          uid + R"(","src":"bench"})";
    {
      std::unique_lock lock(s.mu);
      // Once the deadline passes, the remaining requests are not sent; their latency stays -1, so
      // they count as lost.
      if (!s.cv.wait_until(lock, deadline, [&] { return s.in_flight < k; })) break;
      ++s.in_flight;
      // Stamped before publishing, since the reply can reach the network thread before
      // mosquitto_publish returns.
      s.sent[i] = Clock::now();
    }
    mosquitto_publish(m, nullptr, kRequestTopic, static_cast<int>(request.size()), request.data(),
                      1, false);
  }
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, deadline, [&] { return s.answered == n; });
  }
  // Includes any wait for missing replies: 990 answers out of 1000 with a 30 s limit show as about
  // 33 per second.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> answered;
  {
    std::lock_guard lock(s.mu);
    for (double l : s.latency_us) {
      if (l >= 0) answered.push_back(l);
    }
  }
  const int lost = n - static_cast<int>(answered.size());
  std::printf("n=%d k=%d rps=%.0f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f lost=%d\n", n, k,
              answered.size() / elapsed, Percentile(answered, 0.5) / 1000,
              Percentile(answered, 0.99) / 1000, Percentile(answered, 1.0) / 1000, lost);
  mosquitto_disconnect(m);
  // Without force this waits for the network thread to end, which it does only after the
  // disconnect above.
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return lost == 0 ? 0 : 3;
}
