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
#include <vector>

#include "bus/broker_uri.h"
#include "bus/delivery.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace kelvo::bus {

// An eventfd that wakes the network thread; owned jointly by the transport
// and the room listeners of consumer queues, which may outlive it.
struct WakeFd {
  int fd = -1;
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
  void Wake() const {
    std::uint64_t one = 1;
    // A full counter already wakes the thread.
    (void)!write(fd, &one, sizeof one);
  }
};

namespace {

using std::chrono::milliseconds;

// How often a connection attempt of Start looks at a stop request while it
// drives the handshake itself (before the network thread runs).
constexpr int kHandshakeSliceMs = 50;
// Longest wait of the network thread: it keeps the connection alive
// (keep-alive pings, time-outs) at least this often.
constexpr Duration kNetworkTick = std::chrono::seconds(1);
// How long Start waits for the second network thread to stand by.
constexpr Duration kFollowerStartWait = std::chrono::seconds(1);

unsigned WholeSecondsAtLeastOne(Duration d) {
  return static_cast<unsigned>(
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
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
      settings_(settings),
      wake_(std::make_shared<WakeFd>()) {
  wake_->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  delivery_ = std::make_shared<Delivery>(
      Delivery::Settings{
          .receive_ch_timeout = settings_.receive_ch_timeout,
          .buffer = static_cast<std::size_t>(std::max(1, settings_.max_received_messages)),
          // Well inside the keep-alive, whatever the settings say.
          .max_read_pause = std::min<Duration>(settings_.max_read_pause, settings_.keep_alive / 3)},
      [wake = wake_] { wake->Wake(); });

  auto fail = [&](Error cause) {
    init_error_ = Error(fmt::format("cannot make the MQTT client for {}", server_uri_), cause);
  };
  auto address = ParseBrokerUri(server_uri_);
  if (!address) {
    fail(address.error());
    return;
  }
  broker_ = {address->host, address->port, address->tls};

  if (wake_->fd < 0) {
    fail(Error(std::strerror(errno)));
    return;
  }
  InitMqttLibrary();
  client_ = mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), clean_session_, this);
  if (!client_) {
    fail(Error(MqttErrorText(MOSQ_ERR_ERRNO)));
    return;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Requests and replies are small packets: without this each one waits for
  // the peer's delayed acknowledgement.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(client_,
                                      static_cast<unsigned>(settings_.max_buffered_messages));
  if (!username_.empty() || !password_.empty()) {
    int rc = mosquitto_username_pw_set(client_, username_.c_str(),
                                       password_.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      fail(Error(MqttErrorText(rc)));
      return;
    }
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
}

void MqttTransport::SetDefaultSource(std::string source) {
  std::unique_lock lock(default_source_mu_);
  default_source_ = std::move(source);
}

std::string MqttTransport::DefaultSource() const {
  std::shared_lock lock(default_source_mu_);
  return default_source_;
}

void MqttTransport::RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch,
                                    InlineHandler handler) {
  delivery_->Register(std::move(id), std::move(ch), std::move(handler));
}

void MqttTransport::UnregisterChannel(const std::string& id) { delivery_->Unregister(id); }

// Start and Stop are ordered by life_mu_. A Stop raises stops_ before it
// waits for that lock, so a Start in progress sees it and gives up; a
// CancelStart is seen the same way, also at the very end of a successful
// connection (under state_mu_, where running_ is set).
Status MqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker ");
  if (init_error_) return Fail(*init_error_);
  std::lock_guard life(life_mu_);
  std::uint64_t stops;
  {
    std::lock_guard lock(state_mu_);
    if (running_) return Ok();
    stops = stops_;
  }
  // Asked with state_mu_ held.
  auto cancelled = [&] { return stops_ != stops || cancel_start_; };
  auto give_up = [&](Error error) {
    std::lock_guard lock(state_mu_);
    // The cancellation is used up by the Start that fails for it.
    cancel_start_ = false;
    return Fail(std::move(error));
  };

  Error last_error("no connection attempt made");
  for (int n = 1; n < settings_.start_fail_retry_count; ++n) {
    {
      std::lock_guard lock(state_mu_);
      if (cancelled()) {
        if (n == 1) last_error = Error("connect failure", Error("stopped"));
        break;
      }
    }
    auto attempt = ConnectOnce(cancelled);
    if (attempt) {
      std::unique_lock lock(state_mu_);
      if (!cancelled()) {
        running_ = true;
        return Ok();
      }
      lock.unlock();
      StopNetwork();
      return give_up(Error("connect failure", Error("stopped")));
    }
    last_error = attempt.error();
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", n * n));
    std::unique_lock lock(state_mu_);
    if (state_cv_.wait_for(lock, n * n * settings_.retry_unit, cancelled)) break;
  }
  return give_up(last_error);
}

void MqttTransport::CancelStart() {
  {
    std::lock_guard lock(state_mu_);
    cancel_start_ = true;
  }
  state_cv_.notify_all();
}

Status MqttTransport::Stop() {
  {
    std::lock_guard lock(state_mu_);
    ++stops_;
  }
  state_cv_.notify_all();
  if (!client_) return Ok();
  std::lock_guard life(life_mu_);
  {
    std::lock_guard lock(state_mu_);
    running_ = false;
  }
  StopNetwork();
  return Ok();
}

// One connection attempt. The network threads are not running yet, so this
// thread drives the handshake in short slices, looking at stop requests in
// between; once the broker accepts, the network threads take over and also
// reconnect after every loss from then on.
Status MqttTransport::ConnectOnce(const std::function<bool()>& cancelled) {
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
      if (cancelled()) return give_up(Error("stopped"));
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

  network_stopping_ = false;
  network_exit_ = false;
  reconnect_attempts_ = 0;
  hand_over_ = std::make_shared<HandOver>();
  for (int i = 0; i < HandOver::kThreads; ++i) {
    network_[i] = std::thread([this, hand_over = hand_over_, delivery = delivery_, i] {
      NameThisThread("bus-net" + std::to_string(i));
      RunNetwork(hand_over, delivery, i);
    });
  }
  // Handlers run on the reading thread only once the second thread stands
  // by; a busy machine may take a moment to start it.
  hand_over_->AwaitFollower(kFollowerStartWait);
  return Ok();
}

bool MqttTransport::AwaitHandlerReady(Duration timeout) {
  std::shared_ptr<HandOver> hand_over;
  {
    std::lock_guard life(life_mu_);
    hand_over = hand_over_;
  }
  return hand_over && hand_over->AwaitFollower(timeout);
}

// Ends the network threads. Those inside a consumer's handler are left to
// finish it (the handler may be what this stop waits for, or may have called
// it); they touch nothing of the transport afterwards.
void MqttTransport::StopNetwork() {
  if (!hand_over_) return;
  // Publications not yet acknowledged get a short while to get out.
  if (connected_) AwaitOutbox(settings_.disconnect_timeout);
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
  network_exit_ = true;
  auto ended = hand_over_->End();
  WakeNetwork();
  for (int i = 0; i < HandOver::kThreads; ++i) {
    if (!network_[i].joinable()) continue;
    if (ended.in_run[i]) {
      network_[i].detach();
    } else {
      network_[i].join();
    }
  }
  hand_over_.reset();
  // Whatever still waits for a consumer is abandoned.
  delivery_->Clear();
  {
    // A connection whose DISCONNECT could not be written in time is closed by
    // the next Start or the destructor.
    std::lock_guard io(io_mu_);
    received_.clear();
  }
  {
    std::lock_guard lock(outbox_mu_);
    outbox_.clear();
  }
  std::lock_guard lock(state_mu_);
  connected_ = false;
}

bool MqttTransport::WantsWrite() const {
  return mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_);
}

void MqttTransport::WakeNetwork() { wake_->Wake(); }

void MqttTransport::RunNetwork(std::shared_ptr<HandOver> hand_over,
                               std::shared_ptr<Delivery> delivery, int me) {
  const int wake_fd = wake_->fd;
  // Waits for the socket (fd -1: none) or a wake-up, up to `timeout`; the
  // socket's events, or 0.
  auto wait = [&](int fd, short events, Duration timeout) -> short {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, events, 0}};
    auto ms = std::chrono::ceil<milliseconds>(std::max(timeout, Duration::zero())).count();
    int n = poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (n <= 0) return 0;
    if (fds[0].revents != 0) {
      std::uint64_t count;
      (void)!read(wake_fd, &count, sizeof count);
    }
    return fd >= 0 ? fds[1].revents : 0;
  };

  std::vector<Received> batch;
  std::vector<std::shared_ptr<const Decoded>> decoded;
  bool took_over = false;
  while (hand_over->Lead(me, &took_over) && !network_exit_) {
    // The other thread is held up by a handler: what it meant to run next
    // is for the consumers' own workers.
    if (took_over) delivery->Rouse();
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
        // Messages still waiting for a consumer move on meanwhile.
        auto due = delivery->Tick(now);
        wait(-1, 0, std::min<Duration>(until - now, due.next - now));
      }
      if (network_stopping_) break;
      ++reconnect_attempts_;
      log::Debug("<MqttAd> Reconnecting to MQTT broker ");
      std::lock_guard io(io_mu_);
      int rc = mosquitto_reconnect_async(client_);
      if (rc != MOSQ_ERR_SUCCESS) log::Debug("<MqttAd> Reconnection failed : " + MqttErrorText(rc));
      continue;
    }

    // Reading pauses while the consumers' lines are full, but never for
    // longer than the read pause (see Delivery).
    auto now = std::chrono::steady_clock::now();
    auto due = delivery->Tick(now);
    short want = static_cast<short>((due.read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    short events = wait(fd, want, std::min<Duration>(kNetworkTick, due.next - now));
    {
      std::lock_guard io(io_mu_);
      if (!connected_) {
        // The handshake of a reconnection: the library's own loop knows its
        // steps (connect in progress, TLS).
        mosquitto_loop(client_, 0, 1);
      } else {
        int rc = MOSQ_ERR_SUCCESS;
        if (due.read && (events & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
          rc = mosquitto_loop_read(client_, 1);
        }
        // Also writes what was queued while a callback ran.
        if (rc == MOSQ_ERR_SUCCESS && WantsWrite()) rc = mosquitto_loop_write(client_, 1);
        if (rc == MOSQ_ERR_SUCCESS) mosquitto_loop_misc(client_);
      }
      if (connected_) reconnect_attempts_ = 0;
      batch.swap(received_);
    }
    if (batch.empty()) continue;

    // Every consumer gets the whole batch before a handler runs on this
    // thread, and at most one does: the messages after it are in their
    // queues. The handler may go on with them here, one run after another,
    // while the other thread stands by; should one run be slow, that thread
    // takes the connection over and rouses the consumers' workers.
    bool asked = false;
    bool running = false;
    auto may_run = [&] {
      if (!asked) {
        asked = true;
        running = hand_over->BeginRun(me);
      }
      return running;
    };
    decoded.clear();
    for (auto& r : batch) {
      Contained([&] {
        if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> New msg from TOPIC: " + r.topic);
        if (auto d = Decode(std::move(r.topic), std::move(r.payload), compressor_)) {
          decoded.push_back(std::move(d));
        }
      });
    }
    // From the first handler run on, this thread may be left to finish it by
    // Stop: it touches only what it shares with the transport.
    Delivery::Claim claim;
    for (const auto& d : decoded) Contained([&] { delivery->Hand(d, &claim, may_run); });
    decoded.clear();
    batch.clear();
    bool ended = false;
    if (claim) {
      delivery->Run(claim, [&] {
        ended = !hand_over->EndRun(me);
        running = !ended && hand_over->BeginRun(me);
        return running;
      });
    }
    // Left inside a handler by Stop: the transport may be gone.
    if (ended || (running && !hand_over->EndRun(me))) return;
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
  if (msg->payloadlen > 0)
    r.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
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

std::shared_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                std::string username, std::string password,
                                                bool clean_session, int sub_qos, int pub_qos,
                                                TransportSettings settings) {
  return std::make_shared<MqttTransport>(std::move(server_uri), std::move(client_id),
                                         std::move(username), std::move(password), clean_session,
                                         sub_qos, pub_qos, settings);
}

}  // namespace kelvo::bus
