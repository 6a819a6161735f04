/*
 * Turns libmosquitto's callback interface into blocking calls for tests. A request goes out on the
 * calling thread, which then waits on cv_ until a callback on the library's network thread has
 * recorded the answer under mu_. Connect comes first, because it starts that network thread and
 * without it no callback runs. Incoming messages take another path: the message callback copies
 * them into received_, from which WaitMessage takes them.
 */
#include "testutil/mqtt_client.h"

#include <mosquitto.h>
#include <unistd.h>

#include <atomic>

#include "bus/broker_uri.h"
#include "testutil/time_scale.h"

namespace kelvo::testutil {
namespace {

// Limit for one broker answer before Scaled stretches it; WaitMessage takes its limit from the
// caller instead.
constexpr std::chrono::seconds kOperationTimeout{10};
constexpr std::size_t kReceiveCapacity = 10000;

// A broker drops the older of two connections that share a client id, so ids must differ between
// test processes (the pid) and within one (the counter). The third id generated in process 4711 is
// "kelvo-test-client-4711-3".
std::string NextClientId() {
  static std::atomic<int> counter{0};
  return "kelvo-test-client-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

// Only prepares the client and does no network traffic. The callbacks get `this` as their user
// data, so the object must outlive the network thread. If mosquitto_new fails, client_ stays null
// and Connect reports it.
TestMqttClient::TestMqttClient(std::string uri, std::string client_id)
    : uri_(std::move(uri)),
      client_id_(client_id.empty() ? NextClientId() : std::move(client_id)),
      received_(std::make_shared<BoundedQueue<Received>>(kReceiveCapacity)) {
  bus::InitMqttLibrary();
  // `true` asks for a clean session: the broker keeps no subscriptions or queued messages for this
  // id after a disconnect.
  client_ = mosquitto_new(client_id_.c_str(), true, this);
  if (!client_) return;
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  // Keeps the return code of a refusal too, so that Connect can end its wait and name the reason;
  // only code 0 counts as connected.
  mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
    auto* c = static_cast<TestMqttClient*>(self);
    std::lock_guard lock(c->mu_);
    c->connack_ = rc;
    c->connected_ = rc == 0;
    c->cv_.notify_all();
  });
  mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int) {
    auto* c = static_cast<TestMqttClient*>(self);
    std::lock_guard lock(c->mu_);
    c->connected_ = false;
    c->cv_.notify_all();
  });
  // Publish and unsubscribe callbacks share one signature, so one lambda serves both; the
  // subscribe callback has extra arguments for the granted QoS.
  auto ack = [](mosquitto*, void* self, int mid) {
    auto* c = static_cast<TestMqttClient*>(self);
    std::lock_guard lock(c->mu_);
    c->acks_[mid] = true;
    c->cv_.notify_all();
  };
  mosquitto_publish_callback_set(client_, ack);
  mosquitto_unsubscribe_callback_set(client_, ack);
  mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int mid, int, const int*) {
    auto* c = static_cast<TestMqttClient*>(self);
    std::lock_guard lock(c->mu_);
    c->acks_[mid] = true;
    c->cv_.notify_all();
  });
  mosquitto_message_callback_set(
      client_, [](mosquitto*, void* self, const mosquitto_message* msg) {
        auto* c = static_cast<TestMqttClient*>(self);
        std::string payload;
        if (msg->payloadlen > 0) {
          payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
        }
        // The library frees the message after the callback returns, so topic and payload are
        // copied here.
        c->received_->TryPush(Received{msg->topic, std::move(payload), msg->qos, msg->retain});
      });
}

TestMqttClient::~TestMqttClient() {
  if (!client_) return;
  // The order matters: the disconnect lets the network loop end, the unforced stop waits for its
  // thread, and only then can the client that the callbacks use be destroyed.
  mosquitto_disconnect(client_);
  if (loop_started_) mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

::testing::AssertionResult TestMqttClient::Connect() {
  if (!client_) return ::testing::AssertionFailure() << "no MQTT client";
  auto address = bus::ParseBrokerUri(uri_);
  if (!address) return ::testing::AssertionFailure() << address.error().Text();
  {
    // Cleared before the request goes out, so that the wait below cannot end on a code left by an
    // earlier call.
    std::lock_guard lock(mu_);
    connack_.reset();
  }
  // Returns before the broker has answered; the network thread finishes the handshake. 30 is the
  // keepalive in seconds.
  int rc = mosquitto_connect_async(client_, address->host.c_str(), address->port, 30);
  if (rc != MOSQ_ERR_SUCCESS) {
    return ::testing::AssertionFailure() << "connect to " << uri_ << " failed: "
                                         << bus::MqttErrorText(rc);
  }
  if (!loop_started_) {
    rc = mosquitto_loop_start(client_);
    if (rc != MOSQ_ERR_SUCCESS) {
      return ::testing::AssertionFailure() << "loop start failed: " << bus::MqttErrorText(rc);
    }
    loop_started_ = true;
  }
  std::unique_lock lock(mu_);
  // Waits for any return code rather than for connected_, so a refusal is reported at once and not
  // as a timeout.
  if (!cv_.wait_for(lock, Scaled(kOperationTimeout), [&] { return connack_.has_value(); })) {
    return ::testing::AssertionFailure() << "connect to " << uri_ << " timed out";
  }
  if (*connack_ != 0) {
    return ::testing::AssertionFailure() << "connect to " << uri_
                                         << " refused: " << mosquitto_connack_string(*connack_);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestMqttClient::Disconnect() {
  int rc = mosquitto_disconnect(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    return ::testing::AssertionFailure() << "disconnect failed: " << bus::MqttErrorText(rc);
  }
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, Scaled(kOperationTimeout), [&] { return !connected_; })) {
    return ::testing::AssertionFailure() << "disconnect timed out";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestMqttClient::AwaitAck(int mid, std::string_view what) {
  std::unique_lock lock(mu_);
  bool answered = cv_.wait_for(lock, Scaled(kOperationTimeout), [&] { return acks_[mid]; });
  // Message ids are 16 bits wide and come round again: an answered entry left here would make a
  // later request with the same id look answered.
  acks_.erase(mid);
  if (!answered) return ::testing::AssertionFailure() << what << " timed out";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestMqttClient::Subscribe(const std::string& topic, int qos) {
  int mid = 0;
  int rc;
  {
    // Holding mu_ across the call makes a very quick answer wait in its callback until `mid` is
    // registered. try_emplace would also leave an answer already recorded as it is.
    std::lock_guard lock(mu_);
    rc = mosquitto_subscribe(client_, &mid, topic.c_str(), qos);
    if (rc == MOSQ_ERR_SUCCESS) acks_.try_emplace(mid, false);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    return ::testing::AssertionFailure() << "subscribe to " << topic
                                         << " failed: " << bus::MqttErrorText(rc);
  }
  return AwaitAck(mid, "subscribe to " + topic);
}

::testing::AssertionResult TestMqttClient::Unsubscribe(const std::string& topic) {
  int mid = 0;
  int rc;
  {
    std::lock_guard lock(mu_);
    rc = mosquitto_unsubscribe(client_, &mid, topic.c_str());
    if (rc == MOSQ_ERR_SUCCESS) acks_.try_emplace(mid, false);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    return ::testing::AssertionFailure() << "unsubscribe from " << topic
                                         << " failed: " << bus::MqttErrorText(rc);
  }
  return AwaitAck(mid, "unsubscribe from " + topic);
}

::testing::AssertionResult TestMqttClient::Publish(const std::string& topic,
                                                   std::string_view payload, int qos,
                                                   bool retained) {
  int mid = 0;
  int rc;
  {
    std::lock_guard lock(mu_);
    // The length is passed explicitly, so a payload may hold zero bytes and needs no terminator.
    rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retained);
    if (rc == MOSQ_ERR_SUCCESS) acks_.try_emplace(mid, false);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    return ::testing::AssertionFailure() << "publish to " << topic
                                         << " failed: " << bus::MqttErrorText(rc);
  }
  return AwaitAck(mid, "publish to " + topic);
}

// Callers pass the unstretched time; Scaled is applied here.
std::optional<TestMqttClient::Received> TestMqttClient::WaitMessage(
    std::chrono::milliseconds timeout) {
  return received_->PopFor(Scaled(timeout));
}

}  // namespace kelvo::testutil
