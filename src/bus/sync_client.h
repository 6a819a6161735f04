#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "bus/message.h"
#include "bus/transport.h"
#include "common/duration.h"
#include "common/error.h"

namespace kelvo::bus {

// Turns publish-and-subscribe into one blocking request: publishes a command
// and waits, for a bounded time, for the envelope whose "corid" is the
// command's "uid".
//
// The transport stays the caller's: it is started before the first request
// and stopped by the caller afterwards. SendVexa does not subscribe: the
// caller subscribes the answer topic with AddSubscription and names it in the
// request's "resp_to".
//
// Each SendVexa call has its own queue (room for 10 messages) registered with
// the transport under a new UUID, and its own listener thread that picks the
// answer out of the queue and hands it to the caller without buffering. Calls
// may overlap. When a call returns, its queue is unregistered and closed and
// its listener has ended: a caller that gives up also withdraws from the
// hand-over, so the listener is joined at once instead of being left to run
// out its own wait.
class SyncClient {
 public:
  explicit SyncClient(std::shared_ptr<MqttTransport> transport);
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // Subscribes the transport to the topic on which answers arrive. A failure
  // is only logged.
  void AddSubscription(std::string_view topic);

  // Publishes `request` to `topic` and returns the answering envelope.
  // Errors: "publishing failed" when the transport refuses the publication,
  // "request timed out" when no answer came within `timeout_seconds`.
  Result<VexaMessage> SendVexa(std::string_view topic, const VexaMessage& request,
                               int64_t timeout_seconds);
  // The same with a time-out of any length.
  Result<VexaMessage> SendVexa(std::string_view topic, const VexaMessage& request,
                               Duration timeout);

  // Does nothing: the transport stays connected until its owner stops it.
  void Stop();

 private:
  std::shared_ptr<MqttTransport> transport_;
};

std::shared_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport);

}  // namespace kelvo::bus
