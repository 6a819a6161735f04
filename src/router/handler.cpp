/*
 * Wraps a processor so that its outcome becomes a message to publish, or nothing. Handle first
 * tries the optional locker and then runs the processor; a refused lock and a processor error meet
 * in one error path, which logs and, unless silenced, builds a report. Exceptions are not turned
 * into reports: they pass to the caller, and a taken lock is freed on the way. Replies and reports
 * share one address rule, so both answer at the same place.
 */
#include "router/handler.h"

#include <mutex>
#include <string>

#include "common/log.h"

namespace kelvo::router {
namespace {

// The mutex guards only the flag and is not held while a message is processed. That is why a
// second Lock is refused at once, even on the thread that holds the lock. Unlock does not check
// who took it, so only a successful Lock may be paired with it.
class MessageProcessorLocker : public MessageHandlerLocker {
 public:
  bool Lock() override {
    std::lock_guard guard(lock_);
    if (is_locked_) return false;
    is_locked_ = true;
    return true;
  }

  void Unlock() override {
    std::lock_guard guard(lock_);
    is_locked_ = false;
  }

 private:
  std::mutex lock_;
  bool is_locked_ = false;
};

// Frees a taken locker when the handling ends, however it ends.
class LockerRelease {
 public:
  explicit LockerRelease(MessageHandlerLocker& locker) : locker_(locker) {}
  LockerRelease(const LockerRelease&) = delete;
  LockerRelease& operator=(const LockerRelease&) = delete;
  ~LockerRelease() { locker_.Unlock(); }

 private:
  MessageHandlerLocker& locker_;
};

class MessageHandlerImpl : public MessageHandler {
 public:
  MessageHandlerImpl(std::shared_ptr<MessageProcessor> processor, MessageHandlerConfig config)
      : processor_(std::move(processor)), config_(std::move(config)) {}

  std::optional<bus::Message> Handle(const bus::Message& message) override {
    if (config_.locker) {
      // Refusal must return before the LockerRelease exists, or its destructor would free the lock
      // of the operation still running.
      if (!config_.locker->Lock()) return HandleError(message, Error(std::string(kLockBusyError)));
      // Held until the return value is built, so logging and building the report also happen under
      // the lock.
      LockerRelease release(*config_.locker);
      return ProcessMessage(message);
    }
    return ProcessMessage(message);
  }

 private:
  std::optional<bus::Message> ProcessMessage(const bus::Message& message) {
    auto result = processor_->Process(message);
    if (!result) return HandleError(message, result.error());
    // Success has two forms: an empty optional means there is nothing to publish, which is not an
    // error.
    if (!result->has_value()) return std::nullopt;
    return HandleReply(message, std::move(**result));
  }

  static std::optional<bus::Message> HandleReply(const bus::Message& request,
                                                 bus::VexaMessage reply) {
    bus::Message out;
    out.addr = ResponseAddress(request.addr);
    out.payload = std::make_shared<bus::VexaMessage>(std::move(reply));
    return out;
  }

  std::optional<bus::Message> HandleError(const bus::Message& request, const Error& error) const {
    // A message may come without an envelope; the report then carries empty service and type.
    const std::string service = request.payload ? request.payload->service : std::string();
    const std::string type = request.payload ? request.payload->type : std::string();
    log::Error("handler failed to process incoming message",
               {{"error", error}, {"topic", request.topic}, {"service", service}, {"type", type}});
    if (config_.silent_errors) return std::nullopt;

    bus::Message out;
    out.addr = ResponseAddress(request.addr);
    bus::Props props{{"msg", error.Text()},
                     {"cmd_topic", request.topic},
                     {"cmd_service", service},
                     {"cmd_type", type}};
    // Passing the request's envelope ties the report to it: the report's correlation_id becomes
    // the request's uid.
    auto report = bus::NewMessage(
        std::string(kErrorReportType), service, std::string(bus::kValueTypeString),
        std::string(kErrorReportValue), std::move(props), std::nullopt, request.payload.get());
    if (out.addr.resource_type == "dev") report.WithStorageStrategy("skip", "");
    out.payload = std::make_shared<bus::VexaMessage>(std::move(report));
    return out;
  }

  const std::shared_ptr<MessageProcessor> processor_;
  const MessageHandlerConfig config_;
};

}  // namespace

std::shared_ptr<MessageHandlerLocker> NewMessageHandlerLocker() {
  return std::make_shared<MessageProcessorLocker>();
}

MessageHandlerOption WithExternalLock(std::shared_ptr<MessageHandlerLocker> locker) {
  return MessageHandlerOption(
      [locker = std::move(locker)](MessageHandlerConfig& config) { config.locker = locker; });
}

MessageHandlerOption WithSilentErrors() {
  return MessageHandlerOption([](MessageHandlerConfig& config) { config.silent_errors = true; });
}

std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<MessageProcessor> processor,
                                                  std::vector<MessageHandlerOption> options) {
  MessageHandlerConfig config;
  // Options run in the order given, so the last one wins when two set the same field.
  for (const auto& option : options) option.Apply(config);
  return std::make_shared<MessageHandlerImpl>(std::move(processor), std::move(config));
}

bus::Address ResponseAddress(const bus::Address& request) {
  bus::Address addr;
  addr.payload_type = request.payload_type;
  addr.msg_type = "evt";
  addr.resource_type = request.resource_type;
  addr.resource_name = request.resource_name;
  addr.resource_address = request.resource_address;
  addr.service_name = request.service_name;
  addr.service_address = request.service_address;
  return addr;
}

}  // namespace kelvo::router
