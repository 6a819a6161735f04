#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bus/message.h"

namespace kelvo::router {

// Decides whether a route takes a message. Voters run on several worker
// threads at once and must be safe to do so.
class MessageVoter {
 public:
  virtual ~MessageVoter() = default;
  virtual bool Vote(const bus::Message& message) const = 0;
};

// A plain function used as a voter.
class MessageVoterFn : public MessageVoter {
 public:
  using Function = std::function<bool(const bus::Message&)>;

  explicit MessageVoterFn(Function fn) : fn_(std::move(fn)) {}
  bool Vote(const bus::Message& message) const override { return fn_(message); }

 private:
  Function fn_;
};

// Accepts messages whose envelope "serv" equals `service` exactly.
std::shared_ptr<MessageVoter> ForService(std::string service);
// Accepts messages whose envelope "serv" begins with `prefix`.
std::shared_ptr<MessageVoter> ForServicePrefix(std::string prefix);
// Accepts messages whose envelope "type" equals `message_type` exactly.
std::shared_ptr<MessageVoter> ForType(std::string message_type);
// Accepts messages that arrived on exactly `topic` (no wildcards).
std::shared_ptr<MessageVoter> ForTopic(std::string topic);

}  // namespace kelvo::router
