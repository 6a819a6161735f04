#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bus/address.h"
#include "bus/channel.h"
#include "bus/compressor.h"
#include "bus/hand_over.h"
#include "bus/message.h"
#include "common/duration.h"
#include "common/error.h"

struct mosquitto;
struct mosquitto_message;

namespace kelvo::bus {

class Delivery;
struct WakeFd;

// Timing and limits of the transport. The defaults are the production
// values; tests shorten the waits.
//
// The client library has no separate ping or write time-out: a broker that
// does not answer a keep-alive ping within the keep-alive interval, or a
// socket that stays blocked that long, ends the connection and the client
// reconnects.
struct TransportSettings {
  // Start makes at most start_fail_retry_count - 1 connection attempts.
  int start_fail_retry_count = 10;
  // After failed attempt n, Start waits n * n * retry_unit.
  Duration retry_unit = std::chrono::seconds(1);
  // How long a delivery waits for room in one consumer queue.
  Duration receive_ch_timeout = std::chrono::seconds(10);
  // How long Subscribe and Unsubscribe wait for the broker's answer.
  Duration subscribe_timeout = std::chrono::seconds(20);
  // How long Stop lets the client finish pending work.
  Duration disconnect_timeout = std::chrono::milliseconds(250);
  // Bounds of the pause before each automatic reconnection attempt: it
  // doubles from the lower bound up to the upper one, and starts again at the
  // lower one once a connection is up.
  Duration min_reconnect_interval = std::chrono::seconds(1);
  Duration max_reconnect_interval = std::chrono::minutes(10);
  Duration keep_alive = std::chrono::seconds(30);
  // How long one connection attempt of Start waits for the broker's answer.
  Duration connect_timeout = std::chrono::seconds(30);
  // Publications kept while the connection is being re-established; more are
  // refused until it is back.
  int max_buffered_messages = 100;
  // Received publications waiting for room in a consumer queue. While this
  // many wait, the transport stops reading from the broker, for at most
  // max_read_pause; then it reads on and drops, with a warning, a publication
  // that finds no room. The pause is at most a third of the keep-alive.
  int max_received_messages = 100;
  Duration max_read_pause = std::chrono::seconds(10);
  // For ssl:// and mqtts:// brokers: a PEM file of certificate authorities to
  // trust besides the system's (empty: the system's only). The broker's
  // certificate and name are always checked.
  std::string ca_file;
};

// The service's connection to the local MQTT broker. Connects with bounded
// retries, records its subscriptions and restores them after every
// reconnection, hands every received message to each registered consumer,
// and publishes envelopes, gzip-compressed when the topic's payload type is
// "j1c1".
//
// Threads: two network threads share the connection (see HandOver): the
// one that leads reads from the broker, writes what is left to write, keeps
// the connection alive, reconnects and hands received messages on (see
// Delivery: it never waits for a consumer). A publishing thread writes its
// packet to the socket itself, so a reply goes out without waking the
// network thread.
//
// The parts and their locks, each taken alone unless said here:
// - connection and session (transport.cpp): life_mu_ orders Start and Stop;
//   io_mu_ is held across every call into the client library, so that no
//   thread writes to a socket that another one closes (the library's
//   callbacks run with it held); state_mu_ guards the connection state and
//   may be taken under io_mu_, never across a call into the library.
// - subscriptions (subscriptions.cpp): sub_op_mu_ is held across a whole
//   subscribe or unsubscribe, before io_mu_; subs_mu_ guards the record and
//   the awaited answers and may be taken under io_mu_.
// - delivery (delivery.cpp): its own lock, see Delivery.
// - publishing (publishing.cpp): outbox_mu_ guards the publications
//   awaiting the broker's answer and may be taken under io_mu_.
// No lock of the transport is held while a consumer's handler runs.
class MqttTransport {
 public:
  MqttTransport(std::string server_uri, std::string client_id, std::string username,
                std::string password, bool clean_session, int sub_qos, int pub_qos,
                TransportSettings settings = {});
  // Disconnects when connected; never throws.
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // The "src" written into outgoing envelopes that have none.
  void SetDefaultSource(std::string source);
  std::string DefaultSource() const;

  // Connects, retrying with growing pauses; returns the last connection
  // error when every attempt failed. Stop() cuts a pause short.
  Status Start();
  // Disconnects, letting the client finish pending work for a short while.
  Status Stop();
  // Makes a Start in progress, or the next one, give up at once: its pause
  // ends and no further attempt is made, and a Start that has connected
  // meanwhile disconnects and fails. Safe from any thread (a signal
  // handler's thread); the request is used up by the Start that fails for
  // it. Start, Stop and CancelStart may be called from different threads at
  // once: a Stop that comes while a Start runs leaves the transport stopped.
  void CancelStart();

  // Waits up to `timeout` until a reading thread may hand a message to a
  // consumer's handler (its partner thread stands by to take the connection
  // over); whether one may. Until then, and while a handler that was slow
  // still runs, messages go to the queues. Start waits for this briefly.
  bool AwaitHandlerReady(Duration timeout);

  // Subscribes with the subscription QoS and records the topic for
  // restoring. A blank topic is a success that does nothing.
  Status Subscribe(std::string_view topic);
  // Unsubscribes and forgets the topic. An empty topic does nothing.
  Status Unsubscribe(std::string_view topic);

  // Adds or replaces the queue under `id`. Every message read from now on
  // goes to it, in arrival order; it waits for room in the queue up to the
  // receive time-out (the network thread does not). With `handler`, the
  // network thread may hand a message to it instead of the queue, when the
  // queue is empty and nothing waits for it (the handler's claim decides).
  // A handler does with the message what the queue's consumer would do. It
  // must not stop this transport (Stop leaves it running and does not wait
  // for it).
  void RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch, InlineHandler handler = {});
  // Removes the queue (an unknown ID is fine) and drops what waits for it;
  // waits for the channel's handler runs on other threads, so neither the
  // queue nor the handler gets a message afterwards.
  void UnregisterChannel(const std::string& id);

  // Publishes to the address's topic ("j1" when it has no payload type).
  // Fails when the envelope cannot be written or compressed, or when the
  // client refuses the publication at once (such as before the first
  // connection); delivery is not waited for.
  Status Publish(const Address& addr, VexaMessage message);
  // Publishes to a literal topic, compressed when it reads as an address with
  // payload type "j1c1".
  Status PublishToTopic(std::string_view topic, VexaMessage message);
  // Publishes the response to the request's "resp_to" topic.
  Status RespondToRequest(const VexaMessage& request, VexaMessage response);

  // A copy of the recorded subscriptions, topic to QoS.
  std::map<std::string, int> Subscriptions() const;

 private:
  static void OnConnectCb(mosquitto* m, void* self, int rc);
  static void OnDisconnectCb(mosquitto* m, void* self, int rc);
  static void OnMessageCb(mosquitto* m, void* self, const mosquitto_message* msg);
  static void OnSubscribeCb(mosquitto* m, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribeCb(mosquitto* m, void* self, int mid);
  static void OnPublishCb(mosquitto* m, void* self, int mid);

  // A publication as the client library handed it over, read into a
  // Message after io_mu_ is let go.
  struct Received {
    std::string topic;
    std::string payload;
  };
  struct BrokerAddress {
    std::string host;
    int port = 0;
    bool tls = false;
  };

  // Connection and session (transport.cpp).
  // One connection attempt; `cancelled` is asked with state_mu_ held.
  Status ConnectOnce(const std::function<bool()>& cancelled);
  // A network thread: while it leads, waits for the socket, a wake-up or the
  // next thing due, runs the client library's reading (unless delivery asks
  // for a pause), writing and housekeeping, hands received publications on
  // and reconnects after a loss. Until Stop ends it.
  void RunNetwork(std::shared_ptr<HandOver> hand_over, std::shared_ptr<Delivery> delivery, int me);
  // Makes the network thread look at the connection again.
  void WakeNetwork();
  // Whether the client has output waiting that the socket did not take. Called
  // with io_mu_.
  bool WantsWrite() const;
  void OnConnected(int rc);
  void OnDisconnected(int rc);
  // Called with life_mu_.
  void StopNetwork();

  // Subscriptions (subscriptions.cpp).
  // Waits until `deadline` for the broker's answer to the subscribe or
  // unsubscribe `mid`: the granted QoS (128 for a refusal), or nothing.
  std::optional<int> AwaitAck(int mid, std::chrono::steady_clock::time_point deadline);
  void RestoreSubscriptions();

  // Publishing (publishing.cpp).
  void FillSource(VexaMessage& message) const;
  Status PublishBytes(const std::string& topic, const std::string& payload);
  // Waits up to `timeout` for the publications awaiting an answer.
  void AwaitOutbox(Duration timeout);

  const std::string server_uri_;
  const std::string client_id_;
  const std::string username_;
  const std::string password_;
  const bool clean_session_;
  const int sub_qos_;
  const int pub_qos_;
  const TransportSettings settings_;

  MsgCompressor compressor_;

  mutable std::shared_mutex default_source_mu_;
  std::string default_source_;

  // Subscriptions: see "The parts and their locks" above.
  std::mutex sub_op_mu_;
  mutable std::mutex subs_mu_;
  std::condition_variable subs_cv_;
  std::map<std::string, int> subs_;
  std::map<int, std::optional<int>> acks_;  // awaited mid -> granted QoS once answered
  int restore_mid_ = -1;
  // Restores issued so far: an unsubscribe answered after a restore that
  // came after it was sent is sent again.
  std::uint64_t restores_ = 0;

  // Delivery, shared with the network threads (one left inside a handler by
  // Stop finishes with it after the transport is gone).
  std::shared_ptr<Delivery> delivery_;

  // Connection and session.
  std::mutex life_mu_;
  mutable std::mutex io_mu_;
  // What the library delivers during one call; only the thread that made the
  // call (the leading network thread, or Start before it runs) empties it.
  std::vector<Received> received_;
  // Wakes the network thread out of its wait; shared with the consumer
  // queues' room listeners, which may outlive the transport.
  std::shared_ptr<WakeFd> wake_;
  std::shared_ptr<HandOver> hand_over_;
  std::thread network_[HandOver::kThreads];
  // Reconnection attempts since the connection was last up; used by the
  // leader alone.
  int reconnect_attempts_ = 0;
  // Set by Stop: the network thread no longer reconnects, and it ends once
  // the connection is closed or network_exit_ is set.
  std::atomic<bool> network_stopping_{false};
  std::atomic<bool> network_exit_{false};

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  // Raised by every Stop: a Start that began before it gives up.
  std::uint64_t stops_ = 0;
  bool cancel_start_ = false;
  // Both are changed under state_mu_ (waits look at them) and read without
  // it on the publishing path.
  std::atomic<bool> connected_{false};
  // Between a successful Start and Stop: the network threads run.
  std::atomic<bool> running_{false};
  std::optional<Error> connect_error_;

  // Publishing: QoS 1 and 2 publications not yet answered by the broker.
  std::mutex outbox_mu_;
  std::condition_variable outbox_cv_;
  std::unordered_set<int> outbox_;

  // Set when the client could not be made (such as a malformed URI); every
  // operation then fails with it.
  std::optional<Error> init_error_;
  BrokerAddress broker_;
  mosquitto* client_ = nullptr;
};

// Makes a transport (not connected) with its client and compressor.
std::shared_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                std::string username, std::string password,
                                                bool clean_session, int sub_qos, int pub_qos,
                                                TransportSettings settings = {});

}  // namespace kelvo::bus
