// Publishing of the transport, with its bound on publications kept while
// the broker cannot be reached.
//
// Ordering rule: outbox_mu_ guards the publications awaiting the broker's
// answer (by message ID) and is taken under io_mu_: a publication is entered
// under io_mu_ right after the library took it, and the library's answer
// callback, which runs with io_mu_ held, removes it; so an answer never
// comes before its entry, and an answer for anything not entered (a QoS 0
// write, a publication from before a Stop) changes nothing.

#include <mosquitto.h>

#include "bus/broker_uri.h"
#include "bus/transport.h"
#include "common/log.h"

namespace kelvo::bus {

void MqttTransport::FillSource(VexaMessage& message) const {
  if (!message.source.empty()) return;
  std::shared_lock lock(default_source_mu_);
  message.source = default_source_;
}

Status MqttTransport::Publish(const Address& addr, VexaMessage message) {
  FillSource(message);
  Address target = addr;
  if (target.payload_type.empty()) target.payload_type = "j1";

  std::string payload;
  if (target.payload_type == "j1") {
    auto json = message.SerializeToJson();
    if (!json) return Fail(json.error());
    payload = std::move(*json);
  } else if (target.payload_type == "j1c1") {
    auto compressed = compressor_.CompressVexaMsg(message);
    if (!compressed) return Fail(compressed.error());
    payload = std::move(*compressed);
  } else {
    log::Trace("<MqttAd> Publish - unknown binary payload :" + target.payload_type);
  }

  std::string topic = target.Serialize();
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> Publishing msg to topic:" + topic);
  return PublishBytes(topic, payload);
}

Status MqttTransport::PublishToTopic(std::string_view topic, VexaMessage message) {
  std::string name(topic);
  if (auto checked = CheckPublishTopic(name); !checked) return checked;
  FillSource(message);
  auto json = message.SerializeToJson();
  if (!json) return Fail(json.error());
  std::string payload = std::move(*json);

  auto addr = NewAddressFromString(name);
  if (addr && addr->payload_type == "j1c1") {
    auto compressed = compressor_.CompressBinMsg(payload);
    if (!compressed) return Fail(compressed.error());
    payload = std::move(*compressed);
  }
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> Publishing msg to topic:" + name);
  return PublishBytes(name, payload);
}

Status MqttTransport::RespondToRequest(const VexaMessage& request, VexaMessage response) {
  if (request.response_to_topic.empty()) return Fail("empty response topic");
  return PublishToTopic(request.response_to_topic, std::move(response));
}

Status MqttTransport::PublishBytes(const std::string& topic, const std::string& payload) {
  if (init_error_) return Fail(*init_error_);
  if (auto checked = CheckPublishTopic(topic); !checked) return checked;
  if (payload.size() > std::size_t{268435455}) {
    return Fail(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
  }
  // Before the first connection and after Stop nothing is sent; while the
  // client reconnects, publications wait in its queue up to a bound.
  if (!running_) return Fail(mosquitto_strerror(MOSQ_ERR_NO_CONN));
  // Written to the socket by this thread; what the socket does not take at
  // once is left to the network thread. The broker's answer is not waited
  // for.
  int rc;
  bool wake;
  {
    std::lock_guard io(io_mu_);
    if (!connected_ && pub_qos_ > 0) {
      std::lock_guard lock(outbox_mu_);
      if (outbox_.size() >= static_cast<std::size_t>(settings_.max_buffered_messages)) {
        return Fail("outgoing queue is full while the broker is unreachable");
      }
    }
    int mid = 0;
    rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), pub_qos_, false);
    // A QoS 1 or 2 publication that could not be written, because the
    // connection is down or has just broken, stays queued and goes out after
    // the reconnection.
    const bool kept = rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN ||
                      rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
    if (pub_qos_ > 0 && kept) {
      std::lock_guard lock(outbox_mu_);
      outbox_.insert(mid);
      rc = MOSQ_ERR_SUCCESS;
    }
    wake = WantsWrite();
  }
  if (wake) WakeNetwork();
  if (rc == MOSQ_ERR_SUCCESS) return Ok();
  return Fail(MqttErrorText(rc));
}

void MqttTransport::OnPublishCb(mosquitto*, void* self, int mid) {
  auto* t = static_cast<MqttTransport*>(self);
  bool empty;
  {
    std::lock_guard lock(t->outbox_mu_);
    if (t->outbox_.erase(mid) == 0) return;
    empty = t->outbox_.empty();
  }
  if (empty) t->outbox_cv_.notify_all();
}

void MqttTransport::AwaitOutbox(Duration timeout) {
  std::unique_lock lock(outbox_mu_);
  outbox_cv_.wait_for(lock, timeout, [&] { return outbox_.empty(); });
}

}  // namespace kelvo::bus
