#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/message.h"
#include "common/error.h"

namespace kelvo::router {

// The error report that answers a request whose handling failed.
inline constexpr std::string_view kErrorReportType = "evt.error.report";
inline constexpr std::string_view kErrorReportValue = "failed to process incoming message";
// The error reported when the exclusive handler lock is taken.
inline constexpr std::string_view kLockBusyError =
    "another operation is already running, skipping message";

// Handles one routed message and gives back the reply to publish, if any:
// only the reply's `addr` and `payload` are used. Handlers run on several
// worker threads at once and must be safe to do so.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual std::optional<bus::Message> Handle(const bus::Message& message) = 0;
};

// The work behind a message handler: a reply envelope, nothing, or an error
// (which the handler turns into an error report).
class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  virtual Result<std::optional<bus::VexaMessage>> Process(const bus::Message& message) = 0;
};

// A plain function used as a processor.
class MessageProcessorFn : public MessageProcessor {
 public:
  using Function = std::function<Result<std::optional<bus::VexaMessage>>(const bus::Message&)>;

  explicit MessageProcessorFn(Function fn) : fn_(std::move(fn)) {}
  Result<std::optional<bus::VexaMessage>> Process(const bus::Message& message) override {
    return fn_(message);
  }

 private:
  Function fn_;
};

// An exclusive lock that refuses instead of waiting; shared by the handlers
// that must never overlap.
class MessageHandlerLocker {
 public:
  virtual ~MessageHandlerLocker() = default;
  // Takes the lock and returns true, or returns false at once when it is
  // already taken.
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;
};

// A free locker.
std::shared_ptr<MessageHandlerLocker> NewMessageHandlerLocker();

// What the options of a message handler set.
struct MessageHandlerConfig {
  // Failures are logged but no error report is sent.
  bool silent_errors = false;
  // Taken around every run of the processor when set.
  std::shared_ptr<MessageHandlerLocker> locker;
};

class MessageHandlerOption {
 public:
  explicit MessageHandlerOption(std::function<void(MessageHandlerConfig&)> apply)
      : apply_(std::move(apply)) {}
  void Apply(MessageHandlerConfig& config) const { apply_(config); }

 private:
  std::function<void(MessageHandlerConfig&)> apply_;
};

// Runs the processor only while holding `locker`; a busy lock gets the
// error report for kLockBusyError without running the processor.
MessageHandlerOption WithExternalLock(std::shared_ptr<MessageHandlerLocker> locker);
// Logs failures without answering them with an error report.
MessageHandlerOption WithSilentErrors();

// A handler that runs `processor` and turns its outcome into the message to
// publish: a reply goes to the request's address with message type "evt"
// (the router sends it to "resp_to" instead when the request has one); an
// error becomes an "evt.error.report" to the same place.
std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<MessageProcessor> processor,
                                                  std::vector<MessageHandlerOption> options);

template <std::convertible_to<MessageHandlerOption>... Options>
std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<MessageProcessor> processor,
                                                  Options... options) {
  return NewMessageHandler(std::move(processor),
                           std::vector<MessageHandlerOption>{MessageHandlerOption(options)...});
}

template <std::convertible_to<MessageHandlerOption>... Options>
std::shared_ptr<MessageHandler> NewMessageHandler(MessageProcessorFn::Function fn,
                                                  Options... options) {
  return NewMessageHandler(std::make_shared<MessageProcessorFn>(std::move(fn)),
                           std::vector<MessageHandlerOption>{MessageHandlerOption(options)...});
}

// The address a reply to a request at `request` goes to: the same levels with
// message type "evt" and no global prefix.
bus::Address ResponseAddress(const bus::Address& request);

}  // namespace kelvo::router
