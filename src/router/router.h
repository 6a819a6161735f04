#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/message.h"
#include "common/error.h"
#include "router/handler.h"
#include "router/topic_pattern.h"
#include "router/voter.h"

namespace kelvo::bus {
class MqttTransport;
}

namespace kelvo::router {

// A handler and the voters that must all accept a message for it to run.
class Routing {
 public:
  Routing(std::shared_ptr<MessageHandler> handler,
          std::vector<std::shared_ptr<MessageVoter>> voters)
      : handler_(std::move(handler)), voters_(std::move(voters)) {}

  // True when every voter accepts the message, asked in order up to the
  // first refusal; a route without voters accepts everything. A missing
  // voter refuses.
  bool Vote(const bus::Message& message) const {
    for (const auto& voter : voters_) {
      if (!voter || !voter->Vote(message)) return false;
    }
    return true;
  }

  const std::shared_ptr<MessageHandler>& Handler() const { return handler_; }

 private:
  std::shared_ptr<MessageHandler> handler_;
  std::vector<std::shared_ptr<MessageVoter>> voters_;
};

template <std::convertible_to<std::shared_ptr<MessageVoter>>... Voters>
Routing NewRouting(std::shared_ptr<MessageHandler> handler, Voters... voters) {
  return Routing(std::move(handler), std::vector<std::shared_ptr<MessageVoter>>{
                                         std::shared_ptr<MessageVoter>(std::move(voters))...});
}

// The given route lists one after the other, in the order given.
template <std::convertible_to<std::vector<Routing>>... Lists>
std::vector<Routing> Combine(const Lists&... lists) {
  std::vector<Routing> out;
  out.reserve((std::size_t{0} + ... + lists.size()));
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

// The router's settings, applied at the next Start.
struct Config {
  std::size_t buffer = 10;      // places in the incoming queue
  std::size_t concurrency = 5;  // worker threads
};

class Option {
 public:
  explicit Option(std::function<void(Config&)> apply) : apply_(std::move(apply)) {}
  void Apply(Config& config) const { apply_(config); }

 private:
  std::function<void(Config&)> apply_;
};

// Capacity of the incoming queue (at least 1).
Option WithBuffer(std::size_t buffer);
// Number of workers (at least 1).
Option WithConcurrency(std::size_t concurrency);

// Takes the messages that the transport delivers to its queue and offers each
// to every route in list order; every accepting route's handler runs, and its
// reply or error report is published. A message that arrives while a worker
// is idle and nothing is queued may be handled by the thread that received
// it, in that worker's place: no more messages are handled at once than
// there are workers.
class Router {
 public:
  virtual ~Router() = default;

  // Registers the incoming queue with the transport and starts the workers.
  // Fails with "message router: cannot be started as it is already running".
  virtual Status Start() = 0;
  // Unregisters the queue, drops what is still queued and waits for the
  // messages being processed. Fails with "message router: cannot be stopped
  // as it is already not running". Called from a handler, it cannot wait for
  // that handler's own message, which then finishes after Stop returns.
  virtual Status Stop() = 0;
  // Applies the options in order; they take effect at the next Start.
  virtual std::shared_ptr<Router> WithOptions(std::vector<Option> options) = 0;

  template <std::convertible_to<Option>... Options>
  std::shared_ptr<Router> WithOptions(Options... options) {
    return WithOptions(std::vector<Option>{Option(std::move(options))...});
  }
};

// A stopped router whose queue is registered under `channel_id` when started.
std::shared_ptr<Router> NewRouter(std::shared_ptr<bus::MqttTransport> transport,
                                  std::string channel_id, std::vector<Routing> routing);

}  // namespace kelvo::router
