#pragma once

#include <functional>
#include <optional>

#include "bus/message.h"
#include "common/bounded_queue.h"

namespace kelvo::bus {

// A consumer's queue of received messages; the consumer picks its capacity.
using MessageCh = BoundedQueue<Message>;

// Lets a consumer handle a message on the thread that read it, instead of
// through its queue (saving a thread switch). See
// MqttTransport::RegisterChannel.
struct InlineHandler {
  // Asked on the reading thread, only when the consumer's queue is empty and
  // nothing of it is waiting: true when the consumer takes this message now.
  // It must answer at once and must not call the transport. `run` follows
  // exactly once for every message it takes.
  std::function<bool()> claim;
  // Handles a message that `claim` took, on the same thread.
  std::function<void(const Message&)> run;
  // Optional, asked after each `run`: with `go_on`, the next message of the
  // consumer's queue to run on the same thread, if the consumer wants one;
  // nothing (always so without `go_on`) ends what `claim` began. Without it,
  // `run` itself ends what `claim` began.
  std::function<std::optional<Message>(bool go_on)> next;

  explicit operator bool() const { return claim && run; }
};

}  // namespace kelvo::bus
