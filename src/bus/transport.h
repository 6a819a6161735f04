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
#include <vector>

#include "bus/address.h"
#include "bus/compressor.h"
#include "bus/message.h"
#include "common/bounded_queue.h"
#include "common/duration.h"
#include "common/error.h"

struct mosquitto;
struct mosquitto_message;

namespace kelvo::bus {

// A consumer's queue of received messages; the consumer picks its capacity.
using MessageCh = BoundedQueue<Message>;

// Handles a received message on the thread that read it, instead of its
// consumer queue; false when it cannot take the message now, which then goes
// into the queue after all. See RegisterChannel.
using InlineHandler = std::function<bool(const Message&)>;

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
  // Received publications waiting for delivery to the consumer queues. When
  // it is full the client stops reading from the broker until there is room.
  int max_received_messages = 100;
  // For ssl:// and mqtts:// brokers: a PEM file of certificate authorities to
  // trust besides the system's (empty: the system's only). The broker's
  // certificate and name are always checked.
  std::string ca_file;
};

// The service's connection to the local MQTT broker. Connects with bounded
// retries, records its subscriptions and restores them after every
// reconnection, hands every received message to each registered consumer
// queue, and publishes envelopes, gzip-compressed when the topic's payload
// type is "j1c1".
//
// Threads: a network thread of its own reads from the broker, writes what is
// left to write, keeps the connection alive and reconnects; a dispatcher
// thread delivers what the network thread could not hand on at once. A
// publishing thread writes its packet to the socket itself, so a reply goes
// out without waking the network thread.
//
// Leader and follower: two threads share the network work. The leader owns
// the connection; the other follows. The leader may run a consumer's inline
// handler on a message it has read (saving the switch to a worker thread),
// but only while the follower stands by: if the handler is still running
// after a short limit, the follower takes the connection over and the old
// leader follows once its handler is done. So a slow handler delays the
// connection by that limit at most, and a fast one costs no thread switch.
//
// Locks: io_mu_ is held across every call into the client library, so that
// no thread writes to a socket that another one closes; the library's
// callbacks therefore run with it held and never take it. state_mu_ may be
// taken while io_mu_ is held (and in callbacks), but is never held across a
// call into the library, whose own locks are held while it calls back.
// sub_op_mu_ is held across a whole subscribe or unsubscribe, before io_mu_.
// A channel's own lock may be taken under channel_mu_, and a consumer queue's
// under either; the crew's lock, subs_mu_ and default_source_mu_ are taken
// alone. No lock of the transport is held while a handler runs.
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
  // ends and no further attempt is made. Safe from any thread (a signal
  // handler's thread); the request is used up when that Start returns.
  void CancelStart();

  // Subscribes with the subscription QoS and records the topic for
  // restoring. A blank topic is a success that does nothing.
  Status Subscribe(std::string_view topic);
  // Unsubscribes and forgets the topic. An empty topic does nothing.
  Status Unsubscribe(std::string_view topic);

  // Adds or replaces the queue under `id`; waits for a delivery in progress.
  // With `handler`, the network thread may hand a message to it instead of
  // the queue, when the queue is empty (the handler decides: it returns
  // false to have the message queued). A handler does with the message what
  // the queue's consumer would do. It must not stop this transport (Stop
  // leaves it running and does not wait for it, but then every message it
  // has left goes nowhere).
  void RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch,
                       InlineHandler handler = {});
  // Removes the queue (an unknown ID is fine); waits for a delivery in
  // progress and for the channel's handler runs on other threads, so neither
  // the queue nor the handler gets a message afterwards.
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
  // A received publication read into the form consumers get.
  struct Decoded {
    std::string topic;
    Address addr;
    std::shared_ptr<VexaMessage> envelope;
    std::string raw_payload;

    // A copy for one consumer; the envelope is shared.
    Message ToMessage() const { return Message{topic, addr, envelope, raw_payload}; }
  };
  // A registered consumer. Its handler runs while `runs` is raised, which
  // happens only while `registered` holds; both change under `mu`.
  struct Channel {
    std::string id;
    std::shared_ptr<MessageCh> ch;
    InlineHandler handler;
    std::mutex mu;
    std::condition_variable cv;
    bool registered = true;
    int runs = 0;
  };
  // A received publication waiting for the dispatcher. `skip` names the
  // queues that already have it (the network thread delivered to them);
  // with `only`, it is for that channel alone.
  struct Incoming {
    std::shared_ptr<const Decoded> decoded;
    std::vector<std::string> skip;
    std::shared_ptr<Channel> only;
  };
  // A message for a channel with a handler, kept until the messages read
  // with it have reached every queue.
  struct Deferred {
    std::shared_ptr<const Decoded> decoded;
    std::shared_ptr<Channel> channel;
  };
  // What the network threads share with each other, guarded by `mu`. Owned
  // with them, so that a thread that Stop left inside a handler finds it
  // after the transport is gone.
  struct Crew {
    static constexpr int kSize = 2;
    std::mutex mu;
    std::condition_variable cv;
    int leader = 0;
    int followers = 0;        // threads standing by to take over
    bool watching = false;    // a follower looks at the leader without being woken
    bool in_run[kSize] = {};  // the thread is inside a handler
    std::uint64_t runs_started = 0;
    bool exit = false;        // set by Stop; threads inside a handler are left to finish
  };
  struct BrokerAddress {
    std::string host;
    int port = 0;
    bool tls = false;
  };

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

  Status ConnectOnce();
  // A network thread: while it leads, waits for the socket or a wake-up,
  // runs the client library's reading, writing and housekeeping, hands
  // received publications on and reconnects after a loss; otherwise follows.
  // Until Stop ends it.
  void RunNetwork(std::shared_ptr<Crew> crew, int me);
  // Waits, with crew->mu held, until this thread leads or Stop ends the crew.
  void Follow(Crew& crew, std::unique_lock<std::mutex>& lock, int me);
  // Runs the deferred message's handler when this thread leads and the
  // follower stands by, else queues the message. False when Stop left this
  // thread inside the handler: it must then touch nothing of the transport.
  bool RunOrQueue(Crew& crew, int me, const Deferred& item);
  // Makes the network thread look at the connection again (such as output
  // the socket could not take at once, or a socket closed by another thread).
  void WakeNetwork();
  // Whether the client has output waiting that the socket did not take. Called
  // with io_mu_.
  bool WantsWrite() const;
  void OnConnected(int rc);
  void OnDisconnected(int rc);
  // Reads one publication and hands it to every queue; messages for
  // channels with a handler go to `deferred` instead.
  void OnMessage(std::string topic, std::string payload, std::vector<Deferred>& deferred);
  // Puts one message into its channel's queue, through the dispatcher when
  // the queue is full.
  void Enqueue(const Deferred& item);
  // Reads topic and payload; nothing when the topic is not an address.
  std::shared_ptr<const Decoded> Decode(std::string topic, std::string payload);
  // Puts the message into every registered queue but those in `skip`,
  // waiting for room up to the receive time-out. Called with channel_mu_.
  void DeliverLocked(const Decoded& decoded, const std::vector<std::string>& skip);
  // Puts the message into the channel's queue, waiting for room up to the
  // receive time-out. Called with channel_mu_.
  void DeliverTo(Channel& channel, const Decoded& decoded);
  void RunDispatcher(std::shared_ptr<BoundedQueue<Incoming>> incoming);
  // Runs the channel's handler unless the channel is gone; whether the
  // message is taken care of (false: it is to be queued).
  static bool RunHandler(Channel& channel, const Decoded& decoded);
  // Marks the channel as no longer registered (no new handler runs or
  // pushes), then waits for its handler runs on other threads.
  static void Retire(Channel& channel);
  static void AwaitRuns(Channel& channel);
  void FillSource(VexaMessage& message) const;
  Status PublishBytes(const std::string& topic, const std::string& payload);
  // Waits for the broker's answer to the subscribe or unsubscribe `mid`;
  // the granted QoS (128 for a refusal), or nothing on time-out.
  std::optional<int> AwaitAck(int mid);
  void RestoreSubscriptions();
  Status StopNetwork();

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

  // Held across a whole subscribe or unsubscribe, so that they happen one at
  // a time. Never taken on the client's network thread.
  std::mutex sub_op_mu_;
  // Guards subs_ alone and is held only briefly, also by the restore that
  // runs on the network thread after every reconnection.
  mutable std::mutex subs_mu_;
  std::map<std::string, int> subs_;

  std::mutex channel_mu_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  // Received publications handed to the dispatcher and not yet delivered.
  // Raised by the network thread without channel_mu_ (which a delivery holds
  // while it waits for room), lowered by the dispatcher after a delivery.
  // While it is zero the network thread may deliver by itself without
  // overtaking anything.
  std::atomic<std::size_t> undelivered_{0};

  // See "Locks" above. received_ collects what the library delivers during
  // one call; only the thread that made the call (the network thread, or
  // Start before it runs) empties it.
  mutable std::mutex io_mu_;
  std::vector<Received> received_;
  // Wakes the network thread out of its wait.
  int wake_fd_ = -1;
  std::shared_ptr<Crew> crew_;
  std::thread network_[Crew::kSize];
  // Reconnection attempts since the connection was last up; used by the
  // leader alone.
  int reconnect_attempts_ = 0;
  // Set by Stop: the network thread no longer reconnects, and it ends once
  // the connection is closed or network_exit_ is set.
  std::atomic<bool> network_stopping_{false};
  std::atomic<bool> network_exit_{false};

  // Connection state, broker acknowledgements and Start's cancellation.
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool stop_requested_ = false;
  bool cancel_start_ = false;
  // Both are changed under state_mu_ (waits look at them) and read without
  // it on the publishing path.
  std::atomic<bool> connected_{false};
  // Between a successful Start and Stop: the network thread runs.
  std::atomic<bool> running_{false};
  std::optional<Error> connect_error_;
  std::map<int, std::optional<int>> acks_;  // awaited mid -> granted QoS once answered
  int restore_mid_ = -1;
  std::atomic<int> unacked_{0};

  // Received publications, handed from the network thread to the dispatcher.
  // Set before the network threads start and reset after they have ended
  // (or, left inside a handler by Stop, can no longer reach it), so they
  // read it without a lock.
  std::shared_ptr<BoundedQueue<Incoming>> incoming_;
  std::thread dispatcher_;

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
