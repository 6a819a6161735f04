// The baseline of the benchmark: the least a responder on this bus can do.
// Answers every discovery request with one fixed report that carries the
// request's "uid" as "corid", straight from the client library's callback.
// An optional third argument pads the report to about that many bytes, to
// tell the cost of the bytes on the wire from the cost of the responder.
#include <mosquitto.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr char kRequestTopic[] = "pt:j1/mt:cmd/rt:discovery";
constexpr char kReplyTopic[] = "pt:j1/mt:evt/rt:discovery";

volatile std::sig_atomic_t stop_requested = 0;
std::string padding;  // spaces inside the report's value, made once

// The text of the request's "uid" member.
std::string_view Uid(std::string_view json) {
  constexpr std::string_view kPattern = R"("uid":")";
  auto at = json.find(kPattern);
  if (at == std::string_view::npos) return {};
  at += kPattern.size();
  auto end = json.find('"', at);
  if (end == std::string_view::npos) return {};
  return json.substr(at, end - at);
}

void OnConnect(mosquitto* m, void*, int rc) {
  if (rc == 0) mosquitto_subscribe(m, nullptr, kRequestTopic, 1);
}

void OnMessage(mosquitto* m, void*, const mosquitto_message* msg) {
  std::string_view payload(static_cast<const char*>(msg->payload), msg->payloadlen);
  std::string reply =
      R"({"type":"evt.discovery.report","serv":"system","val_t":"object","val":{"resource_name":"echo")";
  reply.append(padding);
  reply.append(R"(},"tags":null,"props":null,"ver":"1","corid":")");
  reply.append(Uid(payload));
  reply.append(R"(","ctime":"2026-01-01T00:00:00Z","uid":"1","src":"echo"})");
  mosquitto_publish(m, nullptr, kReplyTopic, static_cast<int>(reply.size()), reply.data(), 1,
                    false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT [REPLY_BYTES]\n", argv[0]);
    return 2;
  }
  // The report without padding and with a 5-digit uid is about 200 bytes.
  if (argc == 4) padding.assign(static_cast<size_t>(std::max(0, std::atoi(argv[3]) - 200)), ' ');
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("bench-echo", true, nullptr);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(m, OnConnect);
  mosquitto_message_callback_set(m, OnMessage);
  if (mosquitto_connect(m, argv[1], std::atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "echo: cannot connect\n");
    return 1;
  }
  std::fprintf(stderr, "echo: ready\n");
  while (!stop_requested) mosquitto_loop(m, 1000, 1);
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return 0;
}
