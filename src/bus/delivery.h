#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bus/address.h"
#include "bus/channel.h"
#include "bus/compressor.h"
#include "bus/message.h"
#include "common/duration.h"

namespace kelvo::bus {

// A received publication read into the form consumers get.
struct Decoded {
  std::string topic;
  Address addr;
  std::shared_ptr<VexaMessage> envelope;
  std::string raw_payload;

  // A copy for one consumer; the envelope is shared.
  Message ToMessage() const { return Message{topic, addr, envelope, raw_payload}; }
};

// Reads topic and payload ("j1" envelope, "j1c1" compressed envelope, raw
// bytes otherwise). Nothing when the topic is not an address (logged); a
// payload that cannot be read still goes on, without envelope or with what
// was read.
std::shared_ptr<const Decoded> Decode(std::string topic, std::string payload,
                                      MsgCompressor& compressor);

void LogCrash(const char* what);

// Runs one delivery step; whatever it throws is logged and ends that step
// only.
template <typename Step>
void Contained(Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogCrash(e.what());
  } catch (...) {
    LogCrash("unknown error");
  }
}

// Hands received publications to the registered consumers.
//
// The rule: the reading thread never waits for a consumer. Each publication
// goes to every consumer in arrival order: into its queue when the queue has
// room and nothing of that consumer waits before it, else to the end of the
// consumer's waiting line, which moves into the queue as room comes (the
// reading thread looks again whenever a full queue gets room). A consumer's
// handler may take a message on the reading thread only when the consumer's
// queue and line are both empty. The line's first message waits at most the
// receive time-out and is then dropped for that consumer. Once `buffer`
// publications wait in lines, the reading thread stops reading, for at most
// the read pause once per backlog; what one read brought beyond the buffer
// before that is kept. After the pause it reads on until the lines are empty
// again, and a publication that finds no room is dropped with a warning
// naming its topic.
//
// Ordering rule: the registry, the lines and the counts are guarded by mu_
// alone. A consumer queue's lock and the hand-over's lock may be taken while
// mu_ is held, never the other way round; mu_ is never held while a handler
// runs, a log line is written or anything waits.
class Delivery {
 public:
  struct Settings {
    Duration receive_ch_timeout = std::chrono::seconds(10);
    std::size_t buffer = 100;
    Duration max_read_pause = std::chrono::seconds(10);
  };
  struct Channel;
  // A handler run that a consumer took on the reading thread; Run() it.
  struct Claim {
    std::shared_ptr<Channel> channel;
    std::shared_ptr<const Decoded> decoded;
    explicit operator bool() const { return channel != nullptr; }
  };
  using Clock = std::chrono::steady_clock;

  // `wake` makes the reading thread look again; called on a consumer's
  // thread when its full queue gets room.
  Delivery(Settings settings, std::function<void()> wake);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Adds or replaces the consumer under `id`; a replaced one is removed as
  // by Unregister.
  void Register(std::string id, std::shared_ptr<MessageCh> ch, InlineHandler handler);
  // Removes the consumer (an unknown ID is fine) and drops its line; waits
  // for its handler runs on other threads, so neither its queue nor its
  // handler gets a message afterwards.
  void Unregister(const std::string& id);

  // Reading thread: hands one publication to every consumer. With `claim`
  // (empty), a consumer's handler may take the message into it, provided
  // `may_run` allows running it now (asked before the consumer's claim;
  // `may_run` must give the same answer when asked again).
  void Hand(const std::shared_ptr<const Decoded>& decoded, Claim* claim,
            const std::function<bool()>& may_run);
  // Runs the claimed handler; no lock is held meanwhile. A handler that
  // goes on with its consumer's queue (InlineHandler::next) runs what the
  // consumer gives it next, as long as `go_on` allows (asked before each
  // further message) and the consumer stays registered. The network threads
  // own the Delivery jointly with the transport, so a thread that finishes
  // a handler after the transport is gone still finds it.
  void Run(Claim& claim, const std::function<bool()>& go_on = [] { return false; });
  // The reading thread is held up by a handler run: the consumers' queues
  // wake their own workers again (MessageCh::Rouse).
  void Rouse();

  struct Due {
    bool read = true;                                   // the reading thread may read now
    Clock::time_point next = Clock::time_point::max();  // look again by then
  };
  // Moves waiting messages into queues that have room and drops those that
  // have waited the receive time-out; says whether the reading thread may
  // read and when it must look again at the latest.
  Due Tick(Clock::time_point now);
  // Drops every waiting message (at stop).
  void Clear();

  // Publications waiting in lines.
  std::size_t Waiting() const;

 private:
  struct Held;
  // Called with mu_.
  void Append(Channel& channel, const std::shared_ptr<Held>& held, Clock::time_point now);
  void PopFront(Channel& channel, Clock::time_point now);
  void Retire(Channel& channel);
  void AwaitRuns(Channel& channel);

  const Settings settings_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable runs_cv_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::size_t held_ = 0;                           // publications with a place in some line
  std::optional<Clock::time_point> paused_since_;  // the reading thread waits for room
  bool pause_over_ = false;  // this backlog's pause has run out: no more room is made
};

}  // namespace kelvo::bus
