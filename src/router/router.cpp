#include "router/router.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "bus/transport.h"
#include "common/bounded_queue.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace kelvo::router {
namespace {

using Queue = BoundedQueue<bus::Message>;

// What the workers use. Owned jointly by the router and its workers, so a
// worker that outlives its router (one that stopped the router from its own
// handler) still finds everything in place.
struct Shared {
  std::shared_ptr<bus::MqttTransport> mqtt;
  std::vector<Routing> routing;
};

std::string EnvelopeText(const bus::VexaMessage& message) {
  auto json = message.SerializeToJson();
  return json ? *json : fmt::format("<unwritable envelope: {}>", json.error().Text());
}

void LogPublishFailure(const Error& error, const std::string& topic,
                       const bus::VexaMessage& reply) {
  log::Error("failed to publish response",
             {{"error", error}, {"topic", topic}, {"message", EnvelopeText(reply)}});
}

void PublishReply(bus::MqttTransport& mqtt, const bus::Message& request,
                  const bus::Message& reply) {
  if (!reply.payload) return;
  // The reply may share its envelope with someone else (even with the
  // request, which every consumer sees): fill in a copy.
  bus::VexaMessage out = *reply.payload;
  if (out.correlation_id.empty()) out.correlation_id = request.payload->uid;
  if (out.source.empty()) out.source = mqtt.DefaultSource();

  const std::string& resp_to = request.payload->response_to_topic;
  if (!resp_to.empty()) {
    if (auto status = mqtt.RespondToRequest(*request.payload, out); !status) {
      LogPublishFailure(status.error(), resp_to, out);
    }
    return;
  }
  if (reply.addr == bus::Address{}) return;
  if (auto status = mqtt.Publish(reply.addr, out); !status) {
    LogPublishFailure(status.error(), reply.addr.Serialize(), out);
  }
}

std::string DescribeUnknownException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type->name();
  std::free(demangled);
  return "exception of type " + name;
}

void LogPanic(const bus::Message& message, const std::string& failure) {
  try {
    log::Error(fmt::format("message router: panic occurred while processing message: {}", failure),
               {{"topic", message.addr.Serialize()},
                {"service", message.payload ? message.payload->service : std::string()},
                {"type", message.payload ? message.payload->type : std::string()}});
  } catch (...) {
    // Nothing left to report with; the worker carries on regardless.
  }
}

// Offers one message to every route in order. Whatever a voter, handler or
// publication throws ends this message only.
void ProcessMessage(const Shared& shared, const bus::Message& message) {
  try {
    if (!message.payload) return;
    for (const auto& route : shared.routing) {
      if (!route.Handler() || !route.Vote(message)) continue;
      if (auto reply = route.Handler()->Handle(message))
        PublishReply(*shared.mqtt, message, *reply);
    }
  } catch (const std::exception& e) {
    LogPanic(message, e.what());
  } catch (...) {
    LogPanic(message, DescribeUnknownException());
  }
}

void Work(std::shared_ptr<const Shared> shared, std::shared_ptr<Queue> queue) {
  NameThisThread("router");
  Queue::Consumer consumer(*queue);
  while (auto message = consumer.Pop()) ProcessMessage(*shared, *message);
}

class RouterImpl : public Router, public std::enable_shared_from_this<RouterImpl> {
 public:
  RouterImpl(std::shared_ptr<bus::MqttTransport> mqtt, std::string channel_id,
             std::vector<Routing> routing)
      : channel_id_(std::move(channel_id)),
        shared_(std::make_shared<const Shared>(Shared{std::move(mqtt), std::move(routing)})) {}

  ~RouterImpl() override {
    std::lock_guard guard(lock_);
    if (queue_) StopLocked();
  }

  Status Start() override {
    std::lock_guard guard(lock_);
    if (queue_) return Fail("message router: cannot be started as it is already running");
    queue_ = std::make_shared<Queue>(cfg_.buffer);
    // The thread that received a message handles it itself when a worker is
    // idle, in that worker's place (so no more messages run at once than
    // there are workers, and one worker still means one at a time), and goes
    // on with what was queued after it as long as the transport lets it.
    shared_->mqtt->RegisterChannel(
        channel_id_, queue_,
        bus::InlineHandler{
            .claim = [queue = queue_] { return queue->TryLend(); },
            .run = [shared = shared_](const bus::Message& m) { ProcessMessage(*shared, m); },
            .next = [queue = queue_](bool go_on) -> std::optional<bus::Message> {
              if (go_on) return queue->TakeLent();
              queue->GiveBack();
              return std::nullopt;
            }});
    workers_.reserve(cfg_.concurrency);
    for (std::size_t i = 0; i < cfg_.concurrency; ++i) workers_.emplace_back(Work, shared_, queue_);
    return Ok();
  }

  Status Stop() override {
    std::lock_guard guard(lock_);
    if (!queue_) return Fail("message router: cannot be stopped as it is already not running");
    StopLocked();
    return Ok();
  }

  using Router::WithOptions;
  std::shared_ptr<Router> WithOptions(std::vector<Option> options) override {
    std::lock_guard guard(lock_);
    for (const auto& option : options) option.Apply(cfg_);
    cfg_.buffer = std::max<std::size_t>(cfg_.buffer, 1);
    cfg_.concurrency = std::max<std::size_t>(cfg_.concurrency, 1);
    return shared_from_this();
  }

 private:
  void StopLocked() {
    // After unregistering nothing more arrives; closing wakes the idle
    // workers and drops what is still queued, and busy ones end after their
    // current message.
    shared_->mqtt->UnregisterChannel(channel_id_);
    queue_->Close();
    for (auto& worker : workers_) {
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
      } else {
        worker.join();
      }
    }
    workers_.clear();
    queue_.reset();
  }

  std::mutex lock_;  // orders Start, Stop and WithOptions
  Config cfg_;
  const std::string channel_id_;
  const std::shared_ptr<const Shared> shared_;
  std::shared_ptr<Queue> queue_;  // present exactly while running
  std::vector<std::thread> workers_;
};

}  // namespace

Option WithBuffer(std::size_t buffer) {
  return Option([buffer](Config& config) { config.buffer = buffer; });
}

Option WithConcurrency(std::size_t concurrency) {
  return Option([concurrency](Config& config) { config.concurrency = concurrency; });
}

std::shared_ptr<Router> NewRouter(std::shared_ptr<bus::MqttTransport> transport,
                                  std::string channel_id, std::vector<Routing> routing) {
  return std::make_shared<RouterImpl>(std::move(transport), std::move(channel_id),
                                      std::move(routing));
}

}  // namespace kelvo::router
