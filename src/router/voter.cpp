/*
 * Builds voters that compare one field of a message with a fixed text. Each function moves its
 * argument into a lambda, so the voter owns the text and only reads it while voting. The envelope
 * voters test the payload pointer first, because the field access after it needs an envelope.
 */
#include "router/voter.h"

#include <utility>

namespace kelvo::router {

// Voters on the envelope refuse messages that carry none.

std::shared_ptr<MessageVoter> ForService(std::string service) {
  return std::make_shared<MessageVoterFn>([service = std::move(service)](const bus::Message& m) {
    return m.payload != nullptr && m.payload->service == service;
  });
}

// An empty prefix accepts every message that has an envelope.
std::shared_ptr<MessageVoter> ForServicePrefix(std::string prefix) {
  return std::make_shared<MessageVoterFn>([prefix = std::move(prefix)](const bus::Message& m) {
    return m.payload != nullptr && m.payload->service.starts_with(prefix);
  });
}

std::shared_ptr<MessageVoter> ForType(std::string message_type) {
  return std::make_shared<MessageVoterFn>(
      [message_type = std::move(message_type)](const bus::Message& m) {
        return m.payload != nullptr && m.payload->type == message_type;
      });
}

std::shared_ptr<MessageVoter> ForTopic(std::string topic) {
  return std::make_shared<MessageVoterFn>(
      [topic = std::move(topic)](const bus::Message& m) { return m.topic == topic; });
}

}  // namespace kelvo::router
