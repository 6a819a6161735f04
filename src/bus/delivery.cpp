#include "bus/delivery.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "common/log.h"

namespace kelvo::bus {
namespace {

// Largest "j1" payload read; larger ones go on without an envelope, as a
// "j1c1" payload that inflates beyond the same size does.
constexpr std::size_t kMaxPayloadSize = 16 * 1024 * 1024;

// The channel whose handler this thread runs, if any: unregistering that
// channel from inside its own handler cannot wait for that very run.
thread_local const void* running_channel = nullptr;

// Seconds as the shortest number ("10", "0.05").
std::string SecondsText(Duration d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

}  // namespace

struct Delivery::Held {
  std::shared_ptr<const Decoded> decoded;
  int lines = 0;  // lines it has a place in
};

struct Delivery::Channel {
  std::string id;
  std::shared_ptr<MessageCh> ch;
  InlineHandler handler;
  // Messages read and not yet in the queue, in arrival order, and since when
  // the first one is first.
  std::deque<std::shared_ptr<Held>> line;
  Clock::time_point head_since;
  bool registered = true;
  int runs = 0;  // claimed handler runs not yet ended
};

void LogCrash(const char* what) {
  log::Error(std::string("<MqttAd> onMessage CRASHED with error :") + what);
}

std::shared_ptr<const Decoded> Decode(std::string topic, std::string payload,
                                      MsgCompressor& compressor) {
  auto addr = NewAddressFromString(topic);
  if (!addr) {
    log::Error("<MqttAd> Error processing address :" + addr.error().Text());
    return nullptr;
  }
  auto out = std::make_shared<Decoded>();
  out->topic = std::move(topic);
  if (addr->payload_type == "j1") {
    if (payload.size() <= kMaxPayloadSize) {
      out->envelope = NewMessageFromBytes(payload).message;
    } else {
      log::Error(fmt::format("<MqttAd> Payload of {} bytes exceeds {} bytes", payload.size(),
                             kMaxPayloadSize));
    }
  } else if (addr->payload_type == "j1c1") {
    out->envelope = compressor.DecompressVexaMsg(payload).message;
  } else {
    log::Trace("<MqttAd> Unknown binary payload :" + addr->payload_type);
    out->raw_payload = std::move(payload);
  }
  out->addr = std::move(*addr);
  return out;
}

Delivery::Delivery(Settings settings, std::function<void()> wake)
    : settings_(settings), wake_(std::move(wake)) {}

Delivery::~Delivery() {
  std::lock_guard lock(mu_);
  for (auto& [id, channel] : channels_) channel->ch->OnRoom({});
}

void Delivery::Register(std::string id, std::shared_ptr<MessageCh> ch, InlineHandler handler) {
  auto channel = std::make_shared<Channel>();
  channel->id = id;
  channel->ch = std::move(ch);
  channel->handler = std::move(handler);
  std::shared_ptr<Channel> replaced;
  {
    std::lock_guard lock(mu_);
    channel->ch->OnRoom(wake_);
    auto& slot = channels_[std::move(id)];
    replaced = std::move(slot);
    slot = std::move(channel);
    if (replaced) Retire(*replaced);
  }
  if (replaced) AwaitRuns(*replaced);
}

void Delivery::Unregister(const std::string& id) {
  std::shared_ptr<Channel> gone;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    gone = std::move(it->second);
    channels_.erase(it);
    Retire(*gone);
  }
  AwaitRuns(*gone);
}

void Delivery::Retire(Channel& channel) {
  channel.registered = false;
  while (!channel.line.empty()) PopFront(channel, Clock::now());
  // The same queue may have been registered again under another ID.
  bool elsewhere = false;
  for (const auto& [id, other] : channels_) elsewhere = elsewhere || other->ch == channel.ch;
  if (!elsewhere) channel.ch->OnRoom({});
}

void Delivery::AwaitRuns(Channel& channel) {
  std::unique_lock lock(mu_);
  const int own = running_channel == &channel ? 1 : 0;
  runs_cv_.wait(lock, [&] { return channel.runs <= own; });
}

void Delivery::Append(Channel& channel, const std::shared_ptr<Held>& held, Clock::time_point now) {
  if (channel.line.empty()) channel.head_since = now;
  channel.line.push_back(held);
  if (held->lines++ == 0) ++held_;
}

void Delivery::PopFront(Channel& channel, Clock::time_point now) {
  auto held = std::move(channel.line.front());
  channel.line.pop_front();
  if (--held->lines == 0) --held_;
  channel.head_since = now;
}

void Delivery::Hand(const std::shared_ptr<const Decoded>& decoded, Claim* claim,
                    const std::function<bool()>& may_run) {
  std::shared_ptr<Held> held;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const auto& [id, channel] : channels_) {
      if (channel->line.empty()) {
        if (claim && !*claim && channel->handler && channel->ch->Size() == 0 && may_run() &&
            channel->handler.claim()) {
          *claim = Claim{channel, decoded};
          ++channel->runs;
          continue;
        }
        if (channel->ch->TryPush(decoded->ToMessage()) || channel->ch->Closed()) continue;
      }
      if (!held) {
        // What was read before reading paused is kept, even beyond the
        // buffer (one read can bring many publications at once); only once
        // the pause has run out does a publication that finds no room go.
        if (held_ >= settings_.buffer && pause_over_) {
          dropped = true;
          continue;
        }
        held = std::make_shared<Held>(Held{decoded});
      }
      Append(*channel, held, now);
    }
  }
  if (dropped)
    log::Warn("<MqttAd> Receive buffer is full, dropped msg from TOPIC: " + decoded->topic);
}

void Delivery::Run(Claim& claim, const std::function<bool()>& go_on) {
  Channel& channel = *claim.channel;
  running_channel = &channel;
  std::optional<Message> message = claim.decoded->ToMessage();
  while (message) {
    Contained([&] { channel.handler.run(*message); });
    message.reset();
    if (!channel.handler.next) break;
    bool more = go_on();
    if (more) {
      std::lock_guard lock(mu_);
      more = channel.registered;
    }
    Contained([&] { message = channel.handler.next(more); });
  }
  running_channel = nullptr;
  {
    std::lock_guard lock(mu_);
    --channel.runs;
  }
  runs_cv_.notify_all();
  claim = Claim{};
}

Delivery::Due Delivery::Tick(Clock::time_point now) {
  Due due;
  int not_read = 0;
  {
    std::lock_guard lock(mu_);
    if (held_ > 0) {
      for (const auto& [id, channel] : channels_) {
        while (!channel->line.empty()) {
          const auto& first = channel->line.front();
          if (channel->ch->TryPush(first->decoded->ToMessage()) || channel->ch->Closed()) {
            PopFront(*channel, now);
            continue;
          }
          const auto deadline = channel->head_since + settings_.receive_ch_timeout;
          if (now >= deadline) {
            ++not_read;
            PopFront(*channel, now);
            continue;
          }
          due.next = std::min(due.next, deadline);
          break;
        }
      }
    }
    // One pause per backlog: once it has run out, reading goes on until
    // every line is empty again, so that a consumer that keeps its queue
    // nearly full cannot hold up the connection pause after pause.
    if (held_ == 0) {
      paused_since_.reset();
      pause_over_ = false;
    }
    if (held_ >= settings_.buffer) {
      if (!paused_since_) paused_since_ = now;
      const auto resume = *paused_since_ + settings_.max_read_pause;
      due.read = now >= resume;
      if (due.read) pause_over_ = true;
      if (!due.read) due.next = std::min(due.next, resume);
    }
  }
  for (int i = 0; i < not_read; ++i) {
    log::Info("<MqttAd> Channel is not read for " + SecondsText(settings_.receive_ch_timeout));
  }
  return due;
}

void Delivery::Rouse() {
  std::lock_guard lock(mu_);
  for (const auto& [id, channel] : channels_) channel->ch->Rouse();
}

void Delivery::Clear() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  for (const auto& [id, channel] : channels_) {
    while (!channel->line.empty()) PopFront(*channel, now);
  }
  paused_since_.reset();
  pause_over_ = false;
}

std::size_t Delivery::Waiting() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace kelvo::bus
