#include "bus/transport.h"

#include <fmt/format.h>
#include <mosquitto.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "bus/broker_uri.h"
#include "common/log.h"

namespace kelvo::bus {
namespace {

using std::chrono::milliseconds;

// How often a connection attempt of Start looks at a stop request while it
// drives the handshake itself (before the network thread runs).
constexpr int kHandshakeSliceMs = 50;
// Longest wait of the network thread: it keeps the connection alive
// (keep-alive pings, time-outs) at least this often.
constexpr Duration kNetworkTick = std::chrono::seconds(1);
// Largest "j1" payload read; larger ones go on without an envelope, as a
// "j1c1" payload that inflates beyond the same size does.
constexpr std::size_t kMaxPayloadSize = 16 * 1024 * 1024;
// The broker's answer to a subscription it refuses.
constexpr int kSubscriptionRefused = 0x80;
// How long the leader may stay inside a handler before the follower takes
// the connection over.
constexpr Duration kTakeOverAfter = std::chrono::milliseconds(2);

// The channel whose handler this thread runs, if any: unregistering that
// channel from inside its own handler cannot wait for that very run.
thread_local const void* running_channel = nullptr;

// Runs one delivery step; whatever it throws is logged and ends that step
// only.
template <typename Step>
void Contained(Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    log::Error(std::string("<MqttAd> onMessage CRASHED with error :") + e.what());
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :unknown error");
  }
}

unsigned WholeSecondsAtLeastOne(Duration d) {
  return static_cast<unsigned>(
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Seconds as the shortest number ("10", "0.05").
std::string SecondsText(Duration d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

}  // namespace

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
      settings_(settings) {
  auto fail = [&](Error cause) {
    init_error_ = Error(fmt::format("cannot make the MQTT client for {}", server_uri_), cause);
  };
  auto address = ParseBrokerUri(server_uri_);
  if (!address) { fail(address.error()); return; }
  broker_ = {address->host, address->port, address->tls};

  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) { fail(Error(std::strerror(errno))); return; }
  InitMqttLibrary();
  client_ = mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), clean_session_, this);
  if (!client_) { fail(Error(MqttErrorText(MOSQ_ERR_ERRNO))); return; }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Requests and replies are small packets: without this each one waits for
  // the peer's delayed acknowledgement.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(client_,
                                      static_cast<unsigned>(settings_.max_buffered_messages));
  if (!username_.empty() || !password_.empty()) {
    int rc = mosquitto_username_pw_set(client_, username_.c_str(),
                                       password_.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) { fail(Error(MqttErrorText(rc))); return; }
  }
  if (broker_.tls) {
    const std::string& ca_file = settings_.ca_file;
    int rc = mosquitto_tls_set(client_, ca_file.empty() ? nullptr : ca_file.c_str(),
                               "/etc/ssl/certs", nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      Error cause(MqttErrorText(rc));
      fail(ca_file.empty() ? cause
                           : Error(fmt::format("cannot use the CA file {}", ca_file), cause));
      return;
    }
  }
  mosquitto_connect_callback_set(client_, &MqttTransport::OnConnectCb);
  mosquitto_disconnect_callback_set(client_, &MqttTransport::OnDisconnectCb);
  mosquitto_message_callback_set(client_, &MqttTransport::OnMessageCb);
  mosquitto_subscribe_callback_set(client_, &MqttTransport::OnSubscribeCb);
  mosquitto_unsubscribe_callback_set(client_, &MqttTransport::OnUnsubscribeCb);
  mosquitto_publish_callback_set(client_, &MqttTransport::OnPublishCb);
}

MqttTransport::~MqttTransport() {
  (void)Stop();
  if (client_) mosquitto_destroy(client_);
  if (wake_fd_ >= 0) close(wake_fd_);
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
    std::lock_guard lock(state_mu_);
    if (running_) return Ok();
    stop_requested_ = false;
  }

  auto cancelled = [&] { return stop_requested_ || cancel_start_; };
  Error last_error("no connection attempt made");
  for (int n = 1; n < settings_.start_fail_retry_count; ++n) {
    {
      std::lock_guard lock(state_mu_);
      if (cancelled()) {
        if (n == 1) last_error = Error("connect failure", Error("stopped"));
        break;
      }
    }
    auto attempt = ConnectOnce();
    if (attempt) return Ok();
    last_error = attempt.error();
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", n * n));
    std::unique_lock lock(state_mu_);
    if (state_cv_.wait_for(lock, n * n * settings_.retry_unit, cancelled)) break;
  }
  std::lock_guard lock(state_mu_);
  cancel_start_ = false;
  return Fail(last_error);
}

void MqttTransport::CancelStart() {
  {
    std::lock_guard lock(state_mu_);
    cancel_start_ = true;
  }
  state_cv_.notify_all();
}

// One connection attempt. The network thread is not running yet, so this
// thread drives the handshake in short slices, looking at stop requests in
// between; once the broker accepts, the network thread takes over and also
// reconnects after every loss from then on.
Status MqttTransport::ConnectOnce() {
  {
    std::lock_guard lock(state_mu_);
    connect_error_.reset();
    connected_ = false;
  }
  std::unique_lock io(io_mu_);
  auto give_up = [&](Error cause) {
    mosquitto_disconnect(client_);
    received_.clear();
    return Fail("connect failure", std::move(cause));
  };
  int rc = mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port,
                                   static_cast<int>(WholeSecondsAtLeastOne(settings_.keep_alive)));
  if (rc != MOSQ_ERR_SUCCESS) return give_up(Error(MqttErrorText(rc)));

  const auto deadline = std::chrono::steady_clock::now() + settings_.connect_timeout;
  while (true) {
    {
      std::lock_guard lock(state_mu_);
      if (connected_) break;
      if (connect_error_) return give_up(*connect_error_);
      if (stop_requested_ || cancel_start_) return give_up(Error("stopped"));
    }
    if (std::chrono::steady_clock::now() >= deadline) return give_up(Error("timed out"));
    rc = mosquitto_loop(client_, kHandshakeSliceMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      std::unique_lock lock(state_mu_);
      if (connected_) break;
      Error error = connect_error_ ? *connect_error_ : Error(MqttErrorText(rc));
      lock.unlock();
      return give_up(error);
    }
  }
  io.unlock();

  auto incoming = std::make_shared<BoundedQueue<Incoming>>(
      static_cast<std::size_t>(std::max(1, settings_.max_received_messages)));
  incoming_ = incoming;
  network_stopping_ = false;
  network_exit_ = false;
  reconnect_attempts_ = 0;
  auto crew = std::make_shared<Crew>();
  crew_ = crew;
  dispatcher_ = std::thread([this, incoming] { RunDispatcher(incoming); });
  for (int i = 0; i < Crew::kSize; ++i) {
    network_[i] = std::thread([this, crew, i] { RunNetwork(crew, i); });
  }
  std::lock_guard lock(state_mu_);
  running_ = true;
  cancel_start_ = false;
  return Ok();
}

bool MqttTransport::WantsWrite() const {
  return mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_);
}

void MqttTransport::WakeNetwork() {
  std::uint64_t one = 1;
  // A full counter already wakes the thread.
  (void)!write(wake_fd_, &one, sizeof one);
}

void MqttTransport::Follow(Crew& crew, std::unique_lock<std::mutex>& lock, int me) {
  ++crew.followers;
  // The leader's handler run seen at the start of a watch: when the same
  // run is still going at its end, it has taken too long.
  std::uint64_t seen = crew.runs_started;
  bool seen_running = crew.in_run[crew.leader];
  while (!crew.exit && crew.leader != me) {
    if (!crew.watching) {
      // Nothing runs: sleep until the leader starts a handler.
      crew.cv.wait(lock);
      seen = crew.runs_started;
      seen_running = crew.in_run[crew.leader];
      continue;
    }
    // While handlers keep running, look at the leader now and then instead
    // of being woken for each of them.
    const auto until = std::chrono::steady_clock::now() + kTakeOverAfter;
    while (!crew.exit && crew.cv.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    if (crew.exit) break;
    const bool running = crew.in_run[crew.leader];
    if (running && seen_running && crew.runs_started == seen) {
      crew.leader = me;
      break;
    }
    // A whole watch without a handler: sleep until the next one.
    if (!running && crew.runs_started == seen) crew.watching = false;
    seen = crew.runs_started;
    seen_running = running;
  }
  --crew.followers;
}

bool MqttTransport::RunOrQueue(Crew& crew, int me, const Deferred& item) {
  bool run = false;
  bool wake = false;
  {
    std::lock_guard lock(crew.mu);
    if (!crew.exit && crew.leader == me && crew.followers > 0) {
      run = true;
      crew.in_run[me] = true;
      ++crew.runs_started;
      wake = !crew.watching;
      crew.watching = true;
    }
  }
  if (run) {
    if (wake) crew.cv.notify_one();
    bool taken = RunHandler(*item.channel, *item.decoded);
    bool left;
    {
      std::lock_guard lock(crew.mu);
      crew.in_run[me] = false;
      left = crew.exit;
    }
    if (left) return false;
    if (taken) return true;
  }
  Enqueue(item);
  return true;
}

bool MqttTransport::RunHandler(Channel& channel, const Decoded& decoded) {
  {
    std::lock_guard lock(channel.mu);
    // Unregistered meanwhile: its queue does not get it either.
    if (!channel.registered) return true;
    ++channel.runs;
  }
  running_channel = &channel;
  bool taken = true;
  Contained([&] { taken = channel.handler(decoded.ToMessage()); });
  running_channel = nullptr;
  std::lock_guard lock(channel.mu);
  --channel.runs;
  if (!channel.registered) channel.cv.notify_all();
  return taken;
}

void MqttTransport::Enqueue(const Deferred& item) {
  Channel& channel = *item.channel;
  {
    std::lock_guard lock(channel.mu);
    if (!channel.registered) return;
    if (channel.ch->TryPush(item.decoded->ToMessage()) || channel.ch->Closed()) return;
  }
  BoundedQueue<Incoming>* incoming = incoming_.get();
  if (!incoming) return;
  ++undelivered_;
  if (!incoming->Push(Incoming{item.decoded, {}, item.channel})) --undelivered_;
}

void MqttTransport::RunNetwork(std::shared_ptr<Crew> crew, int me) {
  // Waits for the socket (fd -1: none) or a wake-up, up to `timeout`; the
  // socket's events, or 0.
  auto wait = [&](int fd, bool want_write, Duration timeout) -> short {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                     {fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}};
    auto ms = std::chrono::ceil<milliseconds>(timeout).count();
    int n = poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (n <= 0) return 0;
    if (fds[0].revents != 0) {
      std::uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    return fd >= 0 ? fds[1].revents : 0;
  };

  std::vector<Received> batch;
  std::vector<Deferred> deferred;
  while (!network_exit_) {
    {
      std::unique_lock lock(crew->mu);
      if (crew->leader != me) Follow(*crew, lock, me);
      if (crew->exit) break;
    }
    int fd;
    bool want_write;
    {
      std::lock_guard io(io_mu_);
      fd = mosquitto_socket(client_);
      want_write = WantsWrite();
    }
    if (fd < 0) {
      if (network_stopping_) break;
      // The pause doubles with every attempt, from the lower bound up to the
      // upper one. Wake-ups (such as publications queued meanwhile) do not
      // shorten it; Stop does.
      auto pause = settings_.min_reconnect_interval;
      for (int i = 0; i < reconnect_attempts_ && pause < settings_.max_reconnect_interval; ++i) {
        pause *= 2;
      }
      pause = std::min(pause, settings_.max_reconnect_interval);
      const auto until = std::chrono::steady_clock::now() + pause;
      for (auto now = std::chrono::steady_clock::now(); now < until && !network_stopping_;
           now = std::chrono::steady_clock::now()) {
        wait(-1, false, until - now);
      }
      if (network_stopping_) break;
      ++reconnect_attempts_;
      log::Debug("<MqttAd> Reconnecting to MQTT broker ");
      std::lock_guard io(io_mu_);
      int rc = mosquitto_reconnect_async(client_);
      if (rc != MOSQ_ERR_SUCCESS) log::Debug("<MqttAd> Reconnection failed : " + MqttErrorText(rc));
      continue;
    }

    short events = wait(fd, want_write, kNetworkTick);
    {
      std::lock_guard io(io_mu_);
      if (!connected_) {
        // The handshake of a reconnection: the library's own loop knows its
        // steps (connect in progress, TLS).
        mosquitto_loop(client_, 0, 1);
      } else {
        int rc = MOSQ_ERR_SUCCESS;
        if (events & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) rc = mosquitto_loop_read(client_, 1);
        // Also writes what was queued while a callback ran.
        if (rc == MOSQ_ERR_SUCCESS && WantsWrite()) rc = mosquitto_loop_write(client_, 1);
        if (rc == MOSQ_ERR_SUCCESS) mosquitto_loop_misc(client_);
      }
      if (connected_) reconnect_attempts_ = 0;
      batch.swap(received_);
    }
    // Every queue gets the whole batch before any handler runs, so that a
    // slow handler holds back no other consumer.
    for (auto& r : batch) {
      Contained([&] { OnMessage(std::move(r.topic), std::move(r.payload), deferred); });
    }
    batch.clear();
    for (const auto& item : deferred) {
      bool left = false;
      Contained([&] { left = !RunOrQueue(*crew, me, item); });
      // Left inside a handler by Stop: the transport may be gone.
      if (left) return;
    }
    deferred.clear();
  }
}

Status MqttTransport::Stop() {
  {
    std::lock_guard lock(state_mu_);
    stop_requested_ = true;
  }
  state_cv_.notify_all();
  if (!client_) return Ok();
  return StopNetwork();
}

Status MqttTransport::StopNetwork() {
  {
    std::unique_lock lock(state_mu_);
    if (!running_) return Ok();
    running_ = false;
    // Publications not yet acknowledged get a short while to get out.
    state_cv_.wait_for(lock, settings_.disconnect_timeout,
                       [&] { return !connected_ || unacked_.load() <= 0; });
  }
  network_stopping_ = true;
  {
    // Queued after every pending packet, so those still go out first.
    std::lock_guard io(io_mu_);
    mosquitto_disconnect(client_);
  }
  WakeNetwork();
  {
    std::unique_lock lock(state_mu_);
    state_cv_.wait_for(lock, settings_.disconnect_timeout, [&] { return !connected_; });
  }
  // Frees the network thread should it wait for room for a received message,
  // and ends the dispatcher.
  if (incoming_) incoming_->Close();
  network_exit_ = true;
  // A thread inside a consumer's handler is left to finish it (the handler
  // may be what this stop waits for, or may have called it); it touches
  // nothing of the transport afterwards.
  bool leave[Crew::kSize] = {};
  if (crew_) {
    {
      std::lock_guard lock(crew_->mu);
      crew_->exit = true;
      for (int i = 0; i < Crew::kSize; ++i) leave[i] = crew_->in_run[i];
    }
    crew_->cv.notify_all();
  }
  WakeNetwork();
  for (int i = 0; i < Crew::kSize; ++i) {
    if (!network_[i].joinable()) continue;
    if (leave[i]) {
      network_[i].detach();
    } else {
      network_[i].join();
    }
  }
  crew_.reset();
  if (dispatcher_.joinable()) dispatcher_.join();
  {
    // A connection whose DISCONNECT could not be written in time is closed by
    // the next Start or the destructor.
    std::lock_guard io(io_mu_);
    received_.clear();
  }
  incoming_.reset();
  std::lock_guard lock(state_mu_);
  connected_ = false;
  unacked_ = 0;
  return Ok();
}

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
  int mid = 0;
  bool wake = false;
  {
    // Held until the entry for the answer is made: the answer is read under
    // it. state_mu_ is not held across a call into the client library, whose
    // own locks are held while it calls back.
    std::lock_guard io(io_mu_);
    if (!running_) return refuse(Error(mosquitto_strerror(MOSQ_ERR_NO_CONN)));
    int rc = mosquitto_subscribe(client_, &mid, name.c_str(), sub_qos_);
    if (rc != MOSQ_ERR_SUCCESS) return refuse(Error(MqttErrorText(rc)));
    wake = WantsWrite();
    std::lock_guard lock(state_mu_);
    acks_[mid];
  }
  if (wake) WakeNetwork();
  auto granted = AwaitAck(mid);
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
  int mid = 0;
  bool wake = false;
  {
    std::lock_guard io(io_mu_);
    if (!running_) return Fail(mosquitto_strerror(MOSQ_ERR_NO_CONN));
    int rc = mosquitto_unsubscribe(client_, &mid, name.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Fail(MqttErrorText(rc));
    wake = WantsWrite();
    std::lock_guard lock(state_mu_);
    acks_[mid];
  }
  if (wake) WakeNetwork();
  if (!AwaitAck(mid)) {
    log::Error("<MqttAd> Unsubscribe operation timed out");
    return Fail("unsubscribe timed out");
  }
  std::lock_guard lock(subs_mu_);
  subs_.erase(name);
  return Ok();
}

std::optional<int> MqttTransport::AwaitAck(int mid) {
  std::unique_lock lock(state_mu_);
  auto answered = [&] {
    auto it = acks_.find(mid);
    return it == acks_.end() || it->second.has_value();
  };
  state_cv_.wait_for(lock, settings_.subscribe_timeout, answered);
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

void MqttTransport::RestoreSubscriptions() {
  std::map<int, std::vector<std::string>> by_qos;
  {
    std::lock_guard lock(subs_mu_);
    for (const auto& [topic, qos] : subs_) by_qos[qos].push_back(topic);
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
      std::lock_guard lock(state_mu_);
      restore_mid_ = mid;
    }
  }
}

void MqttTransport::OnConnectCb(mosquitto*, void* self, int rc) {
  static_cast<MqttTransport*>(self)->OnConnected(rc);
}
void MqttTransport::OnDisconnectCb(mosquitto*, void* self, int rc) {
  static_cast<MqttTransport*>(self)->OnDisconnected(rc);
}
void MqttTransport::OnMessageCb(mosquitto*, void* self, const mosquitto_message* msg) {
  if (!msg || !msg->topic) return;
  auto* transport = static_cast<MqttTransport*>(self);
  // Read into a Message by the network thread once io_mu_ is let go.
  Received& r = transport->received_.emplace_back();
  r.topic = msg->topic;
  if (msg->payloadlen > 0) r.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
}
void MqttTransport::OnSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* t = static_cast<MqttTransport*>(self);
  bool refused = false;
  for (int i = 0; i < count; ++i) refused = refused || granted[i] == kSubscriptionRefused;
  std::lock_guard lock(t->state_mu_);
  if (mid == t->restore_mid_) {
    t->restore_mid_ = -1;
    if (refused) log::Error("Can't subscribe. Error :subscription refused by the broker");
    return;
  }
  auto it = t->acks_.find(mid);
  if (it == t->acks_.end()) return;
  it->second = (count > 0 && granted) ? granted[0] : kSubscriptionRefused;
  t->state_cv_.notify_all();
}
void MqttTransport::OnUnsubscribeCb(mosquitto*, void* self, int mid) {
  auto* t = static_cast<MqttTransport*>(self);
  std::lock_guard lock(t->state_mu_);
  auto it = t->acks_.find(mid);
  if (it == t->acks_.end()) return;
  it->second = 0;
  t->state_cv_.notify_all();
}
void MqttTransport::OnPublishCb(mosquitto*, void* self, int) {
  auto* t = static_cast<MqttTransport*>(self);
  if (t->unacked_.fetch_sub(1) <= 1) {
    std::lock_guard lock(t->state_mu_);
    t->state_cv_.notify_all();
  }
}

void MqttTransport::OnConnected(int rc) {
  if (rc != 0) {
    std::lock_guard lock(state_mu_);
    connect_error_ = Error(mosquitto_connack_string(rc));
    state_cv_.notify_all();
    return;
  }
  log::Info("<MqttAd> Connection established with MQTT broker .");
  {
    std::lock_guard lock(state_mu_);
    connected_ = true;
    state_cv_.notify_all();
  }
  // Issued, not waited for: the answer comes to this very thread.
  RestoreSubscriptions();
}

void MqttTransport::OnDisconnected(int rc) {
  bool was_connected;
  {
    std::lock_guard lock(state_mu_);
    was_connected = connected_;
    connected_ = false;
    state_cv_.notify_all();
  }
  // rc 0 is a disconnect that this side asked for.
  if (was_connected && rc != 0) {
    log::Error("<MqttAd> Connection lost with MQTT broker . Error : " + MqttErrorText(rc));
  }
}

void MqttTransport::OnMessage(std::string topic, std::string payload,
                              std::vector<Deferred>& deferred) {
  // Only network threads run this, while incoming_ is set (see its comment).
  BoundedQueue<Incoming>* incoming = incoming_.get();
  if (!incoming) return;
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> New msg from TOPIC: " + topic);
  auto decoded = Decode(std::move(topic), std::move(payload));
  if (!decoded) return;

  // Fast path: when nothing waits for the dispatcher, hand the message to
  // every queue that has room right now, saving a thread switch per
  // message. Whatever queue is full gets it from the dispatcher, which may
  // wait; this thread never does.
  std::vector<std::string> delivered;
  {
    std::unique_lock lock(channel_mu_, std::try_to_lock);
    if (lock.owns_lock() && undelivered_ == 0) {
      bool all = true;
      for (const auto& [id, channel] : channels_) {
        if (channel->handler) {
          deferred.push_back(Deferred{decoded, channel});
          delivered.push_back(id);
          continue;
        }
        const auto& ch = channel->ch;
        if (ch->TryPush(decoded->ToMessage()) || ch->Closed()) {
          delivered.push_back(id);
        } else {
          all = false;
        }
      }
      if (all) return;
    }
    // Counted before the lock is let go, so no later message overtakes it.
    ++undelivered_;
  }
  // Waits for room: a slow consumer slows the broker down rather than
  // losing publications that the broker counts as delivered. Stop closes the
  // queue, which ends the wait.
  if (!incoming->Push(Incoming{std::move(decoded), std::move(delivered)})) --undelivered_;
}

void MqttTransport::RunDispatcher(std::shared_ptr<BoundedQueue<Incoming>> incoming) {
  while (auto item = incoming->Pop()) {
    std::lock_guard lock(channel_mu_);
    Contained([&] {
      if (!item->only) {
        DeliverLocked(*item->decoded, item->skip);
        return;
      }
      // Still registered: the entry is in place.
      auto it = channels_.find(item->only->id);
      if (it != channels_.end() && it->second == item->only) DeliverTo(*it->second, *item->decoded);
    });
    --undelivered_;
  }
  // Whatever the closed queue dropped is no longer waiting.
  std::lock_guard lock(channel_mu_);
  undelivered_ = 0;
}

std::shared_ptr<const MqttTransport::Decoded> MqttTransport::Decode(std::string topic,
                                                                    std::string payload) {
  auto addr = NewAddressFromString(topic);
  if (!addr) {
    log::Error("<MqttAd> Error processing address :" + addr.error().Text());
    return nullptr;
  }
  auto out = std::make_shared<Decoded>();
  out->topic = std::move(topic);
  // A payload that cannot be read still goes on: consumers cope with a
  // missing or partial envelope.
  if (addr->payload_type == "j1") {
    if (payload.size() <= kMaxPayloadSize) {
      out->envelope = NewMessageFromBytes(payload).message;
    } else {
      log::Error(fmt::format("<MqttAd> Payload of {} bytes exceeds {} bytes", payload.size(),
                             kMaxPayloadSize));
    }
  } else if (addr->payload_type == "j1c1") {
    out->envelope = compressor_.DecompressVexaMsg(payload).message;
  } else {
    log::Trace("<MqttAd> Unknown binary payload :" + addr->payload_type);
    out->raw_payload = std::move(payload);
  }
  out->addr = std::move(*addr);
  return out;
}

void MqttTransport::DeliverLocked(const Decoded& decoded, const std::vector<std::string>& skip) {
  for (const auto& [id, channel] : channels_) {
    if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    DeliverTo(*channel, decoded);
  }
}

void MqttTransport::DeliverTo(Channel& channel, const Decoded& decoded) {
  if (channel.ch->PushFor(decoded.ToMessage(), settings_.receive_ch_timeout)) return;
  // A closed queue belongs to a consumer that has stopped: nothing to report.
  if (channel.ch->Closed()) return;
  log::Info("<MqttAd> Channel is not read for " + SecondsText(settings_.receive_ch_timeout));
}

void MqttTransport::RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch,
                                    InlineHandler handler) {
  auto channel = std::make_shared<Channel>();
  channel->id = id;
  channel->ch = std::move(ch);
  channel->handler = std::move(handler);
  std::shared_ptr<Channel> replaced;
  {
    std::lock_guard lock(channel_mu_);
    auto& slot = channels_[std::move(id)];
    replaced = std::move(slot);
    slot = std::move(channel);
    if (replaced) Retire(*replaced);
  }
  if (replaced) AwaitRuns(*replaced);
}

void MqttTransport::UnregisterChannel(const std::string& id) {
  std::shared_ptr<Channel> gone;
  {
    std::lock_guard lock(channel_mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    gone = std::move(it->second);
    channels_.erase(it);
    Retire(*gone);
  }
  AwaitRuns(*gone);
}

void MqttTransport::Retire(Channel& channel) {
  std::lock_guard lock(channel.mu);
  channel.registered = false;
}

void MqttTransport::AwaitRuns(Channel& channel) {
  std::unique_lock lock(channel.mu);
  const int own = running_channel == &channel ? 1 : 0;
  channel.cv.wait(lock, [&] { return channel.runs <= own; });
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
  if (!connected_ && unacked_.load() >= settings_.max_buffered_messages) {
    return Fail("outgoing queue is full while the broker is unreachable");
  }
  if (pub_qos_ > 0) unacked_.fetch_add(1);
  // Written to the socket by this thread; what the socket does not take at
  // once is left to the network thread. The broker's acknowledgement is not
  // waited for.
  int rc;
  bool wake;
  {
    std::lock_guard io(io_mu_);
    rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), pub_qos_, false);
    wake = WantsWrite();
  }
  if (wake) WakeNetwork();
  if (rc == MOSQ_ERR_SUCCESS) return Ok();
  // A QoS 1 or 2 publication that could not be written, because the
  // connection is down or has just broken, stays queued and goes out after
  // the reconnection.
  if (pub_qos_ > 0 &&
      (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)) {
    return Ok();
  }
  if (pub_qos_ > 0) unacked_.fetch_sub(1);
  return Fail(MqttErrorText(rc));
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
