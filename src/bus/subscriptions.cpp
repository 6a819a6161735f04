// The subscription record of the transport and its restore after every
// reconnection.
//
// Ordering rule: sub_op_mu_ makes subscribes and unsubscribes one at a time
// and is taken before io_mu_; subs_mu_ guards the record, the awaited answers
// and the restore count, and is taken under io_mu_ (the library's callbacks,
// which run with io_mu_ held, take it). A request is sent and its awaited
// answer entered under io_mu_, so the answer, read under io_mu_ too, always
// finds its entry; and the restore, issued under io_mu_ as well, is ordered
// with every subscribe and unsubscribe sent.

#include <mosquitto.h>

#include <vector>

#include "bus/broker_uri.h"
#include "bus/transport.h"
#include "common/log.h"

namespace kelvo::bus {
namespace {

// The broker's answer to a subscription it refuses.
constexpr int kSubscriptionRefused = 0x80;

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

Status MqttTransport::Subscribe(std::string_view topic) {
  if (IsBlank(topic)) return Ok();
  std::lock_guard op(sub_op_mu_);
  std::string name(topic);
  log::Debug("<MqttAd> Subscribing to topic:" + name);
  auto refuse = [&](Error error) {
    log::Error("<MqttAd> Can't subscribe. Error :" + error.Text());
    return Fail(std::move(error));
  };
  if (init_error_) return refuse(*init_error_);
  const auto deadline = std::chrono::steady_clock::now() + settings_.subscribe_timeout;
  int mid = 0;
  bool wake = false;
  {
    std::lock_guard io(io_mu_);
    if (!running_) return refuse(Error(mosquitto_strerror(MOSQ_ERR_NO_CONN)));
    int rc = mosquitto_subscribe(client_, &mid, name.c_str(), sub_qos_);
    if (rc != MOSQ_ERR_SUCCESS) return refuse(Error(MqttErrorText(rc)));
    wake = WantsWrite();
    std::lock_guard lock(subs_mu_);
    acks_[mid];
  }
  if (wake) WakeNetwork();
  auto granted = AwaitAck(mid, deadline);
  if (!granted) {
    log::Error("<MqttAd> Subscribe operation timed out");
    return Fail("subscribe timed out");
  }
  if (*granted == kSubscriptionRefused) return refuse(Error("subscription refused by the broker"));
  std::lock_guard lock(subs_mu_);
  subs_[name] = sub_qos_;
  return Ok();
}

Status MqttTransport::Unsubscribe(std::string_view topic) {
  if (topic.empty()) return Ok();
  std::lock_guard op(sub_op_mu_);
  std::string name(topic);
  log::Debug("<MqttAd> Unsubscribing from topic:" + name);
  if (init_error_) return Fail(*init_error_);
  const auto deadline = std::chrono::steady_clock::now() + settings_.subscribe_timeout;
  // The record keeps the topic until the broker has answered an unsubscribe
  // sent after the last restore: one sent before it may be answered after
  // the restore has subscribed the topic again, and is then sent again.
  while (true) {
    int mid = 0;
    bool wake = false;
    std::uint64_t restores;
    {
      std::lock_guard io(io_mu_);
      if (!running_) return Fail(mosquitto_strerror(MOSQ_ERR_NO_CONN));
      int rc = mosquitto_unsubscribe(client_, &mid, name.c_str());
      if (rc != MOSQ_ERR_SUCCESS) return Fail(MqttErrorText(rc));
      wake = WantsWrite();
      std::lock_guard lock(subs_mu_);
      acks_[mid];
      restores = restores_;
    }
    if (wake) WakeNetwork();
    if (!AwaitAck(mid, deadline)) {
      log::Error("<MqttAd> Unsubscribe operation timed out");
      return Fail("unsubscribe timed out");
    }
    std::lock_guard lock(subs_mu_);
    if (restores_ != restores && subs_.contains(name)) continue;
    subs_.erase(name);
    return Ok();
  }
}

std::optional<int> MqttTransport::AwaitAck(int mid,
                                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(subs_mu_);
  auto answered = [&] {
    auto it = acks_.find(mid);
    return it == acks_.end() || it->second.has_value();
  };
  subs_cv_.wait_until(lock, deadline, answered);
  auto it = acks_.find(mid);
  std::optional<int> result;
  if (it != acks_.end()) {
    result = it->second;
    acks_.erase(it);
  }
  return result;
}

std::map<std::string, int> MqttTransport::Subscriptions() const {
  std::lock_guard lock(subs_mu_);
  return subs_;
}

// Runs in the connect callback, so with io_mu_ held.
void MqttTransport::RestoreSubscriptions() {
  std::map<int, std::vector<std::string>> by_qos;
  {
    std::lock_guard lock(subs_mu_);
    for (const auto& [topic, qos] : subs_) by_qos[qos].push_back(topic);
    ++restores_;
  }
  // Every topic in one request; topics recorded with another QoS (none, as
  // the transport subscribes with one QoS) would need one request each.
  for (const auto& [qos, topics] : by_qos) {
    std::vector<char*> names;
    names.reserve(topics.size());
    for (const auto& t : topics) names.push_back(const_cast<char*>(t.c_str()));
    int mid = 0;
    // Its answer is read on this thread, after this callback.
    int rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(names.size()),
                                          names.data(), qos, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      log::Error("Can't subscribe. Error :" + MqttErrorText(rc));
    } else {
      std::lock_guard lock(subs_mu_);
      restore_mid_ = mid;
    }
  }
}

void MqttTransport::OnSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* t = static_cast<MqttTransport*>(self);
  bool refused = false;
  for (int i = 0; i < count; ++i) refused = refused || granted[i] == kSubscriptionRefused;
  {
    std::lock_guard lock(t->subs_mu_);
    if (mid == t->restore_mid_) {
      t->restore_mid_ = -1;
    } else {
      auto it = t->acks_.find(mid);
      if (it == t->acks_.end()) return;
      it->second = (count > 0 && granted) ? granted[0] : kSubscriptionRefused;
      t->subs_cv_.notify_all();
      return;
    }
  }
  if (refused) log::Error("Can't subscribe. Error :subscription refused by the broker");
}

void MqttTransport::OnUnsubscribeCb(mosquitto*, void* self, int mid) {
  auto* t = static_cast<MqttTransport*>(self);
  std::lock_guard lock(t->subs_mu_);
  auto it = t->acks_.find(mid);
  if (it == t->acks_.end()) return;
  it->second = 0;
  t->subs_cv_.notify_all();
}

}  // namespace kelvo::bus
