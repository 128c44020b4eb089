// One connection to one MQTT broker, kept up by its own connection loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/mqtt_reporter/backoff.h"
#include "app/mqtt_reporter/delivery.h"
#include "app/mqtt_reporter/message.h"
#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/tasks.h"

namespace mqtt {
class async_client;
class connect_options;
class iaction_listener;
class token;
}  // namespace mqtt

namespace mqtt_reporter {

extern const core::Error ErrBrokerEmpty;    // "mqtt broker is empty"
extern const core::Error ErrQosInvalid;     // "mqtt qos is invalid"
extern const core::Error ErrTopicEmpty;     // "mqtt topic is empty"
extern const core::Error ErrHandlerNil;     // "mqtt message handler is nil"
extern const core::Error ErrNotStarted;     // "mqtt client not started"
extern const core::Error ErrNotConnected;   // "mqtt client not connected"
extern const core::Error ErrPublishTimeout;  // "mqtt publish timed out"
extern const core::Error ErrClosed;         // "mqtt client is closed, cannot perform operation"
extern const core::Error ErrTLSNeedsTLSBroker;    // TLS files given for a broker address without TLS
extern const core::Error ErrClientCertIncomplete;  // a client certificate without its key, or the reverse

// Keys of ClientConfig::Topics.
inline constexpr const char* kTopicPub = "Pub";
inline constexpr const char* kTopicSub = "Sub";
inline constexpr const char* kTopicOffline = "Offline";

class Client;
using ClientPtr = std::shared_ptr<Client>;

struct ClientConfig {
  std::string Broker;      // broker URL
  // When not empty, used in place of Broker: every connection attempt tries them in this order
  // (shuffled once when Reconnect has jitter), starting again from the first after a loss.
  std::vector<std::string> Brokers;
  std::string BrokerName;  // the server's configured name, for the log
  std::string ClientID;
  std::string Username;
  std::string Password;
  uint8_t Qos = 0;  // of the will, and of the owner's subscriptions and responses
  std::map<std::string, std::string> Topics;  // kTopicPub, kTopicSub, kTopicOffline
  std::string WillPayload;
  // TLS, used by ssl://, mqtts:// and wss:// brokers, whose certificate and host name are always
  // verified: against CAFile (a PEM bundle) or, when that is empty, the system's CA store.
  std::string CAFile;
  std::string CertFile;  // PEM client certificate for brokers that ask for one, with KeyFile
  std::string KeyFile;   // PEM private key of CertFile
  // How long a publish may wait for the broker's acknowledgement; past it the publish has failed.
  // A link that goes silent is otherwise noticed only by the keep-alive, many seconds later.
  std::chrono::milliseconds PublishTimeout{5000};
  // Between a failed connection attempt (or subscription) and the next attempt; it neither grows
  // nor shrinks.
  std::chrono::milliseconds ReconnectWait{5000};
  // When set, replaces ReconnectWait: every retry, the first after a lost connection included,
  // waits as the back-off says, so that a fleet that lost its broker together does not come back
  // together.
  std::optional<Backoff::Settings> Reconnect;
  // Called on the connection's own task after every (re)connection with its subscriptions in
  // place; it must not wait for long.
  std::function<void()> OnConnected;
  // Messages handled at once and messages waiting for them, in arrival order; a message beyond
  // both is refused: logged once and handed to OnRefused (its payload cut as the log shows it), on
  // a task of the client's own; beyond MessageLimits.refusing refusals waiting for that, it is
  // counted in one error line instead.
  Delivery::Limits MessageLimits;
  std::function<void(const ClientPtr& client, const Message& msg)> OnRefused;
};

// Runs on one of the client's message tasks, so handlers may run concurrently (up to
// ClientConfig::MessageLimits.running of them).
using MessageHandler = std::function<void(const ClientPtr& client, const Message& msg)>;

// Keeps the MQTT library's background threads for the rest of the process. Without it the
// library stops them when its last client is destroyed, checking every 100 ms, which delays the
// process's exit by as much. For programs whose clients end only when the process does.
void KeepLibraryThreadsUntilExit();

// A client that is not connected yet; parent (none: a root signal) stops it together with its owner.
core::Result<ClientPtr> NewClient(ClientConfig config, const core::ContextPtr& parent = nullptr);
// Why NewClient would refuse config's addresses and TLS files (an empty address, TLS files that
// cannot work); none when it would not.
core::Error CheckClientConfig(const ClientConfig& config);

class Client : public std::enable_shared_from_this<Client> {
  struct Private {};

 public:
  Client(Private, ClientConfig config, std::vector<std::string> brokers, std::mt19937_64 rng, core::ContextPtr ctx,
         core::CancelFunc cancel, std::unique_ptr<mqtt::async_client> client,
         std::unique_ptr<mqtt::connect_options> opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& Config() const { return config_; }

  // Starts the connection loop and returns at once; a second call does nothing.
  core::Error Start();
  // Sends one message and waits until the library is done with it or the client stops.
  // Nothing is queued while the connection is down: that fails with ErrNotConnected.
  core::Error Publish(const std::string& topic, uint8_t qos, bool retained, std::string_view payload);
  // Remembers the subscription (made again after every connect) and, when connected, makes it now.
  core::Error Subscribe(const std::string& topic, uint8_t qos, MessageHandler handler);
  bool IsConnected();
  // Blocks until connected, closed, not started, stopped, or ctx (when given) ends.
  core::Error WaitConnected(const core::ContextPtr& ctx = nullptr);
  // Stops the client and waits for its connection loop and its running message handlers to end;
  // messages still waiting are not handled.
  void Close();

 private:
  friend core::Result<ClientPtr> NewClient(ClientConfig, const core::ContextPtr&);

  struct subscription {
    uint8_t qos = 0;
    MessageHandler handler;
  };

  void installCallbacks();
  static void dispatch(const ClientPtr& self, const Message& msg);
  static void refuse(const ClientPtr& self, const Message& msg);
  void run();
  // Tries the addresses in order until one accepts.
  core::Error connect();
  core::Error connectOnce();
  // The wait before the next attempt; false when the client stopped during it.
  bool waitRetry();
  core::Error resubscribe();
  void disconnect(std::chrono::milliseconds quiesce);
  template <typename TokenPtr>
  core::Error waitToken(const TokenPtr& tok, std::optional<std::chrono::steady_clock::time_point> deadline = {});
  bool waitInterval(std::chrono::milliseconds d);
  // Tells every waiter of this client that something happened (a connect, a lost connection, a
  // finished token, the stop).
  void wake();
  // Waits until ready() holds, looking again after each wake(); false when the deadline passed first.
  bool waitUntil(const std::function<bool()>& ready, std::optional<std::chrono::steady_clock::time_point> deadline = {});
  core::Error checkStateLocked() const;

  const ClientConfig config_;
  const std::vector<std::string> brokers_;  // the addresses in the order they are tried
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  core::ContextPtr done_;
  core::CancelFunc markDone_;
  // Waiters sleep on wakeCv_ until wakes_ moves; declared before the library's client, which may
  // still finish tokens while it is destroyed.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  uint64_t wakes_ = 0;
  std::unique_ptr<mqtt::iaction_listener> tokenDone_;  // wakes the waiters when a token finishes
  std::unique_ptr<mqtt::async_client> client_;
  std::unique_ptr<mqtt::connect_options> opts_;

  std::mutex mu_;     // started_, closed_, subs_ and the library's publish and subscribe calls
  std::mutex subMu_;  // serialises subscribing and resubscribing; taken before mu_
  std::map<std::string, subscription> subs_;
  bool started_ = false;
  bool closed_ = false;

  std::thread loop_;
  std::once_flag joined_;
  std::shared_ptr<mqtt::token> connecting_;  // the last connect attempt; loop thread only
  std::string connectedTo_;                  // the address the last connect reached; loop thread only
  std::optional<Backoff> backoff_;           // loop thread only
  std::mt19937_64 rng_;                      // the back-off's draws; loop thread only
  std::shared_ptr<Delivery> delivery_;       // the message handlers' tasks; shared with the library's callback
  core::AfterFuncHandle stopDelivery_;       // stops the delivery at the stop
  core::AfterFuncHandle stopWake_;           // wakes the waiters at the stop
};

}  // namespace mqtt_reporter
