#include "bus/sync_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/thread_name.h"
#include "common/uuid.h"

namespace kelvo::bus {
namespace {

constexpr std::size_t kQueueCapacity = 10;
// Longer time-outs are cut to this, so that "now + time-out" cannot overflow
// the clock's nanosecond count; nobody waits a century for an answer.
constexpr Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

// A hand-over without buffering between one listener and one caller: the
// listener's Offer returns only once the caller has taken the envelope, or
// when the caller has withdrawn, or when its own wait runs out. Once the
// caller has withdrawn, nothing can be offered any more, so an answer that
// comes too late reaches nobody.
class Handover {
 public:
  // True when the caller took `answer` within `timeout`.
  bool Offer(std::shared_ptr<VexaMessage> answer, Duration timeout) {
    std::unique_lock lock(mu_);
    if (withdrawn_) return false;
    offered_ = std::move(answer);
    cv_.notify_all();
    bool taken = cv_.wait_for(lock, timeout, [&] { return taken_ || withdrawn_; }) && taken_;
    if (!taken) offered_.reset();
    return taken;
  }

  // Waits up to `timeout` for an offer and takes it. On time-out the caller
  // withdraws in the same step, so no offer can slip in afterwards.
  std::shared_ptr<VexaMessage> Take(Duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return offered_ != nullptr || withdrawn_; });
    if (offered_ == nullptr) {
      withdrawn_ = true;
      cv_.notify_all();
      return nullptr;
    }
    taken_ = true;
    cv_.notify_all();
    return std::exchange(offered_, nullptr);
  }

  // Ends any offer in progress and refuses later ones.
  void Withdraw() {
    std::lock_guard lock(mu_);
    withdrawn_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<VexaMessage> offered_;
  bool taken_ = false;
  bool withdrawn_ = false;
};

// Reads the queue until it is closed and offers the first envelope that
// answers `uid`; ends after that offer.
void Listen(std::shared_ptr<MessageCh> queue, std::shared_ptr<Handover> handover, std::string uid,
            Duration timeout) {
  NameThisThread("bus-reply");
  log::Debug("<SyncClient> Msg listener is started");
  while (auto message = queue->Pop()) {
    if (!message->payload || message->payload->correlation_id != uid) continue;
    handover->Offer(message->payload, timeout);
    return;
  }
}

// The time-out as a number of seconds: whole when it is whole.
std::string Seconds(Duration timeout) {
  if (timeout % std::chrono::seconds(1) == Duration::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  return fmt::format("{}", std::chrono::duration<double>(timeout).count());
}

}  // namespace

SyncClient::SyncClient(std::shared_ptr<MqttTransport> transport)
    : transport_(std::move(transport)) {}

void SyncClient::AddSubscription(std::string_view topic) {
  auto status = transport_->Subscribe(topic);
  if (!status) log::Error("<SyncClient> error subscribing to topic:" + status.error().Text());
}

Result<VexaMessage> SyncClient::SendVexa(std::string_view topic, const VexaMessage& request,
                                         int64_t timeout_seconds) {
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kLongestWait).count();
  if (timeout_seconds > kMaxSeconds) timeout_seconds = kMaxSeconds;
  if (timeout_seconds < 0) timeout_seconds = 0;
  return SendVexa(topic, request, Duration(std::chrono::seconds(timeout_seconds)));
}

Result<VexaMessage> SyncClient::SendVexa(std::string_view topic, const VexaMessage& request,
                                         Duration timeout) {
  timeout = std::min(timeout, kLongestWait);
  auto queue = std::make_shared<MessageCh>(kQueueCapacity);
  auto handover = std::make_shared<Handover>();
  const std::string id = NewUuid();
  transport_->RegisterChannel(id, queue);

  // Runs on every way out. The queue is closed before it is unregistered: a
  // delivery that waits for room in it (the listener reads nothing after its
  // answer) then gives up at once instead of holding up the unregistration,
  // and the transport passes over closed queues without a word. Withdrawing
  // from the hand-over ends an offer nobody takes, so the listener has ended
  // before we return.
  std::thread listener;
  auto finish = [&] {
    queue->Close();
    handover->Withdraw();
    transport_->UnregisterChannel(id);
    if (listener.joinable()) listener.join();
  };

  try {
    listener = std::thread(Listen, queue, handover, request.uid, timeout);
  } catch (const std::exception& e) {
    finish();
    return Fail("cannot start the response listener", Error(e.what()));
  }

  auto published = transport_->PublishToTopic(topic, request);
  if (!published) {
    log::Error("<SyncClient> error publishing to topic:" + published.error().Text());
    finish();
    return Fail("publishing failed");
  }

  auto answer = handover->Take(timeout);
  finish();
  if (!answer) {
    log::Info("<SyncClient> No response from queue for " + Seconds(timeout));
    return Fail("request timed out");
  }
  return *answer;
}

void SyncClient::Stop() {}

std::shared_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport) {
  return std::make_shared<SyncClient>(std::move(transport));
}

}  // namespace kelvo::bus
