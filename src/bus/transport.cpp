#include "bus/transport.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "common/log.h"

namespace kelvo::bus {
namespace {

using std::chrono::milliseconds;

// Extra time given to the client to report the outcome of a connect or
// disconnect beyond its own time-out.
constexpr milliseconds kOutcomeMargin{5000};

milliseconds CeilMillis(Duration d) { return std::chrono::ceil<milliseconds>(d); }

std::chrono::seconds WholeSecondsAtLeastOne(Duration d) {
  return std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(d));
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Seconds as the shortest number ("10", "0.05").
std::string SecondsText(Duration d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

Error ClientError(const std::exception& e) { return Error(e.what()); }

}  // namespace

// Logs the outcome of the subscription restore issued from the connected
// handler, where waiting for it would block the client's own thread.
class MqttTransport::RestoreListener : public mqtt::iaction_listener {
 public:
  void on_failure(const mqtt::token& token) override {
    mqtt::exception error(token.get_return_code(), token.get_reason_code());
    log::Error(std::string("Can't subscribe. Error :") + error.what());
  }
  void on_success(const mqtt::token&) override {}
};

// Holds sub_mu_; on release runs a restore that a reconnection asked for
// meanwhile.
class MqttTransport::SubsLock {
 public:
  explicit SubsLock(const MqttTransport& transport) : transport_(transport) {
    transport_.sub_mu_.lock();
  }
  ~SubsLock() { transport_.ReleaseSubs(); }
  SubsLock(const SubsLock&) = delete;
  SubsLock& operator=(const SubsLock&) = delete;

 private:
  const MqttTransport& transport_;
};

MqttTransport::MqttTransport(std::string server_uri, std::string client_id, std::string username,
                             std::string password, bool clean_session, int sub_qos, int pub_qos,
                             TransportSettings settings)
    : server_uri_(std::move(server_uri)),
      client_id_(std::move(client_id)),
      username_(std::move(username)),
      password_(std::move(password)),
      clean_session_(clean_session),
      sub_qos_(sub_qos),
      pub_qos_(pub_qos),
      settings_(settings),
      restore_listener_(std::make_unique<RestoreListener>()) {
  try {
    mqtt::create_options create(MQTTVERSION_3_1_1, settings_.max_buffered_messages);
    // Publications made while the client reconnects wait in its buffer;
    // before the first connection and after Stop they are refused.
    create.set_send_while_disconnected(true, false);
    client_ = std::make_unique<mqtt::async_client>(server_uri_, client_id_, create, nullptr);
    client_->set_connected_handler([this](const std::string&) { OnConnected(); });
    client_->set_connection_lost_handler(
        [this](const std::string& cause) { OnConnectionLost(cause); });
    client_->set_message_callback([this](mqtt::const_message_ptr msg) {
      if (msg) OnMessage(msg->get_topic(), msg->get_payload_str());
    });
  } catch (const std::exception& e) {
    client_.reset();
    init_error_ =
        Error(fmt::format("cannot make the MQTT client for {}", server_uri_), ClientError(e));
  }
}

MqttTransport::~MqttTransport() {
  try {
    (void)Stop();
    if (client_) client_->disable_callbacks();
  } catch (...) {
  }
  client_.reset();
}

void MqttTransport::SetDefaultSource(std::string source) {
  std::unique_lock lock(default_source_mu_);
  default_source_ = std::move(source);
}

std::string MqttTransport::DefaultSource() const {
  std::shared_lock lock(default_source_mu_);
  return default_source_;
}

Status MqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker ");
  if (init_error_) return Fail(*init_error_);
  {
    std::lock_guard lock(start_mu_);
    stop_requested_ = false;
  }

  auto builder = mqtt::connect_options_builder()
                     .clean_session(clean_session_)
                     .keep_alive_interval(WholeSecondsAtLeastOne(settings_.keep_alive))
                     .connect_timeout(WholeSecondsAtLeastOne(settings_.connect_timeout))
                     .automatic_reconnect(WholeSecondsAtLeastOne(settings_.min_reconnect_interval),
                                          WholeSecondsAtLeastOne(settings_.max_reconnect_interval))
                     .mqtt_version(MQTTVERSION_3_1_1);
  if (!username_.empty()) builder.user_name(username_);
  if (!password_.empty()) builder.password(password_);
  mqtt::connect_options options = builder.finalize();

  Error last_error("no connection attempt made");
  for (int n = 1; n < settings_.start_fail_retry_count; ++n) {
    try {
      if (client_->is_connected()) return Ok();
      auto token = client_->connect(options);
      if (token->wait_for(CeilMillis(settings_.connect_timeout) + kOutcomeMargin)) return Ok();
      last_error = Error("connect timed out");
    } catch (const std::exception& e) {
      last_error = ClientError(e);
    }
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", n * n));
    std::unique_lock lock(start_mu_);
    if (start_cv_.wait_for(lock, n * n * settings_.retry_unit, [&] { return stop_requested_; })) {
      break;
    }
  }
  return Fail(last_error);
}

Status MqttTransport::Stop() {
  {
    std::lock_guard lock(start_mu_);
    stop_requested_ = true;
  }
  start_cv_.notify_all();
  if (!client_) return Ok();

  // Disconnecting also ends the client's reconnection attempts, so it is
  // asked for even while the connection is down.
  bool was_connected = client_->is_connected();
  try {
    auto token =
        client_->disconnect(static_cast<int>(CeilMillis(settings_.disconnect_timeout).count()));
    if (!token->wait_for(CeilMillis(settings_.disconnect_timeout) + kOutcomeMargin)) {
      return Fail("disconnect timed out");
    }
  } catch (const std::exception& e) {
    if (!was_connected) return Ok();
    return Fail(ClientError(e));
  }
  return Ok();
}

Status MqttTransport::Subscribe(std::string_view topic) {
  if (IsBlank(topic)) return Ok();
  SubsLock lock(*this);
  std::string name(topic);
  log::Debug("<MqttAd> Subscribing to topic:" + name);
  try {
    if (init_error_) return Fail(*init_error_);
    auto token = client_->subscribe(name, sub_qos_);
    if (!token->wait_for(CeilMillis(settings_.subscribe_timeout))) {
      log::Error("<MqttAd> Subscribe operation timed out");
      return Fail("subscribe timed out");
    }
  } catch (const std::exception& e) {
    Error error = ClientError(e);
    log::Error("<MqttAd> Can't subscribe. Error :" + error.Text());
    return Fail(std::move(error));
  }
  subs_[name] = sub_qos_;
  return Ok();
}

Status MqttTransport::Unsubscribe(std::string_view topic) {
  if (topic.empty()) return Ok();
  SubsLock lock(*this);
  std::string name(topic);
  log::Debug("<MqttAd> Unsubscribing from topic:" + name);
  try {
    if (init_error_) return Fail(*init_error_);
    auto token = client_->unsubscribe(name);
    if (!token->wait_for(CeilMillis(settings_.subscribe_timeout))) {
      log::Error("<MqttAd> Unsubscribe operation timed out");
      return Fail("unsubscribe timed out");
    }
  } catch (const std::exception& e) {
    return Fail(ClientError(e));
  }
  subs_.erase(name);
  return Ok();
}

std::map<std::string, int> MqttTransport::Subscriptions() const {
  SubsLock lock(*this);
  return subs_;
}

void MqttTransport::ReleaseSubs() const {
  // A reconnection that found the lock taken left restore_pending_ set and
  // relies on the holder to restore. Checking the flag again after unlocking
  // closes the gap in which it was set just after the holder looked.
  while (true) {
    if (restore_pending_.exchange(false)) RestoreSubscriptionsLocked();
    sub_mu_.unlock();
    if (!restore_pending_.load() || !sub_mu_.try_lock()) return;
  }
}

void MqttTransport::RestoreSubscriptionsLocked() const {
  if (subs_.empty() || !client_) return;
  auto topics = mqtt::string_collection::create(std::vector<std::string>{});
  mqtt::iasync_client::qos_collection qos;
  for (const auto& [topic, topic_qos] : subs_) {
    topics->push_back(topic);
    qos.push_back(topic_qos);
  }
  try {
    // One request for every topic; its outcome arrives at the listener.
    client_->subscribe(std::move(topics), qos, nullptr, *restore_listener_);
  } catch (const std::exception& e) {
    log::Error(std::string("Can't subscribe. Error :") + e.what());
  }
}

void MqttTransport::OnConnected() {
  log::Info("<MqttAd> Connection established with MQTT broker .");
  // This runs on the client's thread, which also processes the answers that
  // a Subscribe holding sub_mu_ may be waiting for: never block on the lock
  // here. When it is taken, its holder restores on release.
  restore_pending_.store(true);
  if (sub_mu_.try_lock()) ReleaseSubs();
}

void MqttTransport::OnConnectionLost(const std::string& cause) {
  log::Error("<MqttAd> Connection lost with MQTT broker . Error : " +
             (cause.empty() ? std::string("connection lost") : cause));
}

void MqttTransport::OnMessage(const std::string& topic, const std::string& payload) {
  try {
    Deliver(topic, payload);
  } catch (const std::exception& e) {
    log::Error(std::string("<MqttAd> onMessage CRASHED with error :") + e.what());
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :unknown error");
  }
}

void MqttTransport::Deliver(const std::string& topic, const std::string& payload) {
  log::Trace("<MqttAd> New msg from TOPIC: " + topic);
  auto addr = NewAddressFromString(topic);
  if (!addr) {
    log::Error("<MqttAd> Error processing address :" + addr.error().Text());
    return;
  }

  // A payload that cannot be read still goes on: consumers cope with a
  // missing or partial envelope.
  std::shared_ptr<VexaMessage> envelope;
  bool raw = false;
  if (addr->payload_type == "j1") {
    envelope = NewMessageFromBytes(payload).message;
  } else if (addr->payload_type == "j1c1") {
    envelope = compressor_.DecompressVexaMsg(payload).message;
  } else {
    log::Trace("<MqttAd> Unknown binary payload :" + addr->payload_type);
    raw = true;
  }

  std::lock_guard lock(channel_mu_);
  for (const auto& [id, ch] : channels_) {
    Message msg{topic, *addr, envelope, raw ? payload : std::string()};
    if (ch->PushFor(std::move(msg), settings_.receive_ch_timeout)) continue;
    // A closed queue belongs to a consumer that has stopped: nothing to report.
    if (ch->Closed()) continue;
    log::Info("<MqttAd> Channel is not read for " + SecondsText(settings_.receive_ch_timeout));
  }
}

void MqttTransport::RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch) {
  std::lock_guard lock(channel_mu_);
  channels_[std::move(id)] = std::move(ch);
}

void MqttTransport::UnregisterChannel(const std::string& id) {
  std::lock_guard lock(channel_mu_);
  channels_.erase(id);
}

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
  log::Trace("<MqttAd> Publishing msg to topic:" + topic);
  return PublishBytes(topic, payload);
}

Status MqttTransport::PublishToTopic(std::string_view topic, VexaMessage message) {
  FillSource(message);
  auto json = message.SerializeToJson();
  if (!json) return Fail(json.error());
  std::string payload = std::move(*json);

  std::string name(topic);
  auto addr = NewAddressFromString(name);
  if (addr && addr->payload_type == "j1c1") {
    auto compressed = compressor_.CompressBinMsg(payload);
    if (!compressed) return Fail(compressed.error());
    payload = std::move(*compressed);
  }
  log::Trace("<MqttAd> Publishing msg to topic:" + name);
  return PublishBytes(name, payload);
}

Status MqttTransport::RespondToRequest(const VexaMessage& request, VexaMessage response) {
  if (request.response_to_topic.empty()) return Fail("empty response topic");
  return PublishToTopic(request.response_to_topic, std::move(response));
}

Status MqttTransport::PublishBytes(const std::string& topic, const std::string& payload) {
  if (init_error_) return Fail(*init_error_);
  try {
    // Not waited for: only an error the client knows at once is reported.
    client_->publish(topic, payload.data(), payload.size(), pub_qos_, false);
  } catch (const std::exception& e) {
    return Fail(ClientError(e));
  }
  return Ok();
}

std::shared_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                std::string username, std::string password,
                                                bool clean_session, int sub_qos, int pub_qos,
                                                TransportSettings settings) {
  return std::make_shared<MqttTransport>(std::move(server_uri), std::move(client_id),
                                         std::move(username), std::move(password), clean_session,
                                         sub_qos, pub_qos, settings);
}

}  // namespace kelvo::bus
