#include "app/mqtt_reporter/client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "app/mqtt_reporter/config/config.h"
#include "app/mqtt_reporter/tag.h"
#include "app/mqtt_reporter/topic_match.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/random.h"

namespace mqtt_reporter {

using namespace std::chrono_literals;

const core::Error ErrBrokerEmpty = core::Error::New("mqtt broker is empty");
const core::Error ErrQosInvalid = core::Error::New("mqtt qos is invalid");
const core::Error ErrTopicEmpty = core::Error::New("mqtt topic is empty");
const core::Error ErrHandlerNil = core::Error::New("mqtt message handler is nil");
const core::Error ErrNotStarted = core::Error::New("mqtt client not started");
const core::Error ErrNotConnected = core::Error::New("mqtt client not connected");
const core::Error ErrPublishTimeout = core::Error::New("mqtt publish timed out");
const core::Error ErrClosed = core::Error::New("mqtt client is closed, cannot perform operation");
const core::Error ErrTLSNeedsTLSBroker =
    core::Error::New("mqtt caFile, certFile and keyFile need a TLS broker address (ssl://, mqtts://, wss://)");
const core::Error ErrClientCertIncomplete = core::Error::New("mqtt certFile and keyFile must be given together");

namespace {

constexpr auto kConnectedPoll = 1s;
constexpr auto kCloseQuiesce = 250ms;
// Bound on waiting for a disconnect, which the broker may never answer.
constexpr auto kDisconnectWait = 2s;
// A publish on its way when the stop comes waits this long for its acknowledgement: given up, it
// counts as failed and is stored, and if it did arrive it is sent twice.
constexpr auto kStopGrace = 500ms;

bool validQos(uint8_t qos) { return qos <= 2; }

// Runs on the library's thread when a token finishes.
class TokenDone : public mqtt::iaction_listener {
 public:
  explicit TokenDone(std::function<void()> wake) : wake_(std::move(wake)) {}
  void on_success(const mqtt::token&) override { wake_(); }
  void on_failure(const mqtt::token&) override { wake_(); }

 private:
  std::function<void()> wake_;
};

core::Error libError(const std::exception& e) { return core::Error::New(e.what()); }

// The schemes on which the library speaks TLS.
bool usesTLS(std::string_view broker) {
  return broker.starts_with("ssl://") || broker.starts_with("mqtts://") || broker.starts_with("wss://");
}

bool anyTLS(const std::vector<std::string>& brokers) { return std::ranges::any_of(brokers, usesTLS); }

// The TLS files apply to every address: one without TLS would silently go without them.
core::Error checkTLSFiles(const ClientConfig& c, const std::vector<std::string>& brokers) {
  if (c.CertFile.empty() != c.KeyFile.empty()) return ErrClientCertIncomplete;
  if (!std::ranges::all_of(brokers, usesTLS) && !(c.CAFile.empty() && c.CertFile.empty())) return ErrTLSNeedsTLSBroker;
  return {};
}

std::vector<std::string> brokersOf(const ClientConfig& c) {
  return c.Brokers.empty() ? std::vector<std::string>{c.Broker} : c.Brokers;
}

// The addresses in the order they are tried: a fleet with jitter spreads its first choices over
// the list.
std::vector<std::string> brokerList(const ClientConfig& c, std::mt19937_64& rng) {
  std::vector<std::string> brokers = brokersOf(c);
  if (c.Reconnect && c.Reconnect->Jitter) std::ranges::shuffle(brokers, rng);
  return brokers;
}

std::string maskedList(const std::vector<std::string>& brokers) {
  std::string list;
  for (const auto& b : brokers) list += (list.empty() ? "" : ", ") + MaskURLPassword(b);
  return list;
}

// Verification is never switched off: the chain against the CA file (the system's store when none
// is named, which the library loads by itself) and, after the handshake, the host name.
mqtt::ssl_options sslOptions(const ClientConfig& c) {
  mqtt::ssl_options_builder b;
  b.enable_server_cert_auth(true).verify(true);
  if (!c.CAFile.empty()) b.trust_store(c.CAFile);
  if (!c.CertFile.empty()) b.key_store(c.CertFile).private_key(c.KeyFile);
  return b.finalize();
}

// What a TLS connect checks. The library reports every failed handshake as "TCP/TLS connect
// failure": OpenSSL's own reason cannot be had safely (Paho C++ 1.2 calls its TLS error handler
// through the copy of the options that connect() made and has already freed).
std::string tlsChecks(const ClientConfig& c) {
  std::string checks = "the broker's certificate is checked against " +
                       (c.CAFile.empty() ? std::string("the system's CA store") : c.CAFile) +
                       " and the host name of the address";
  if (!c.CertFile.empty()) checks += ", our certificate is " + c.CertFile;
  return checks;
}

}  // namespace

void KeepLibraryThreadsUntilExit() {
  // A client that never connects, deliberately never destroyed: the library stops its threads
  // only when no client is left.
  static const mqtt::async_client* const keeper = [] {
    try {
      return new mqtt::async_client("tcp://127.0.0.1:1", "", static_cast<mqtt::iclient_persistence*>(nullptr));
    } catch (const std::exception& e) {
      applog::Warn("[{}] MQTT库线程保持失败: {}", kTag, e.what());
      return static_cast<mqtt::async_client*>(nullptr);
    }
  }();
  (void)keeper;
}

core::Error CheckClientConfig(const ClientConfig& config) {
  const auto brokers = brokersOf(config);
  if (std::ranges::any_of(brokers, [](const std::string& b) { return b.empty(); })) return ErrBrokerEmpty;
  return checkTLSFiles(config, brokers);
}

core::Result<ClientPtr> NewClient(ClientConfig config, const core::ContextPtr& parent) {
  if (auto err = CheckClientConfig(config)) return err;
  auto rng = core::SeededRandom();
  auto brokers = brokerList(config, rng);
  auto [ctx, cancel] = core::WithCancel(parent ? parent : core::Background());

  mqtt::connect_options_builder b;
  b.mqtt_version(MQTTVERSION_3_1_1)
      .clean_session(true)
      .automatic_reconnect(false)  // the connection loop reconnects
      .keep_alive_interval(10s);
  if (!config.Username.empty()) b.user_name(config.Username);
  if (!config.Password.empty()) b.password(config.Password);
  if (auto off = config.Topics.find(kTopicOffline); off != config.Topics.end() && !off->second.empty()) {
    if (!validQos(config.Qos)) {
      cancel();
      return ErrQosInvalid;
    }
    b.will(mqtt::will_options(off->second, config.WillPayload, config.Qos, false));
  }
  if (anyTLS(brokers)) b.ssl(sslOptions(config));

  std::unique_ptr<mqtt::async_client> cli;
  try {
    // No persistence: nothing is kept for a broker across connections or restarts.
    cli = std::make_unique<mqtt::async_client>(brokers.front(), config.ClientID,
                                               static_cast<mqtt::iclient_persistence*>(nullptr));
  } catch (const std::exception& e) {
    cancel();
    return libError(e);
  }
  auto c = std::make_shared<Client>(Client::Private{}, std::move(config), std::move(brokers), std::move(rng), ctx,
                                    cancel, std::move(cli), std::make_unique<mqtt::connect_options>(b.finalize()));
  c->installCallbacks();
  return c;
}

Client::Client(Private, ClientConfig config, std::vector<std::string> brokers, std::mt19937_64 rng,
               core::ContextPtr ctx, core::CancelFunc cancel, std::unique_ptr<mqtt::async_client> client,
               std::unique_ptr<mqtt::connect_options> opts)
    : config_(std::move(config)),
      brokers_(std::move(brokers)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      client_(std::move(client)),
      opts_(std::move(opts)),
      rng_(std::move(rng)) {
  if (config_.Reconnect) backoff_.emplace(*config_.Reconnect);
  std::tie(done_, markDone_) = core::WithCancel(core::Background());
  tokenDone_ = std::make_unique<TokenDone>([this] { wake(); });
  stopWake_ = ctx_->AfterFunc([this] { wake(); });
}

Client::~Client() { Close(); }

void Client::installCallbacks() {
  // The library runs every callback of every client on one thread: log, or hand over, and return.
  client_->set_connected_handler([name = config_.BrokerName](const std::string&) {
    applog::Info("[{}] MQTT服务器 {} 连接成功", kTag, name);
  });
  client_->set_connection_lost_handler([weak = weak_from_this(), name = config_.BrokerName](const std::string& cause) {
    applog::Warn("[{}] MQTT服务器 {} 连接丢失: {}!", kTag, name, cause.empty() ? "connection lost" : cause);
    if (ClientPtr self = weak.lock()) self->wake();
  });
  // The handlers' tasks hold a reference to the client while they run; the library's thread
  // holds none, so that the client never ends there.
  auto handle = [weak = weak_from_this()](const Message& msg) {
    if (ClientPtr self = weak.lock()) dispatch(self, msg);
  };
  auto refused = [weak = weak_from_this()](const Message& msg) {
    if (ClientPtr self = weak.lock()) refuse(self, msg);
  };
  auto unanswered = [name = config_.BrokerName](size_t n) {
    applog::Error("[{}] MQTT服务器 {} 的消息过多, {}条已拒绝且未回复!!", kTag, name, n);
  };
  delivery_ = std::make_shared<Delivery>(config_.MessageLimits, std::move(handle), std::move(refused),
                                         std::move(unanswered), LogTaskFailure);
  // The owner's stop, like Close, leaves waiting messages unhandled.
  stopDelivery_ = ctx_->AfterFunc([this] { delivery_->Stop(); });
  client_->set_message_callback([delivery = delivery_, name = config_.BrokerName](mqtt::const_message_ptr m) {
    if (!m) return;
    if (auto err = delivery->Push(Message{m->to_string(), m->get_topic(), m->is_retained()})) {
      applog::Error("[{}] MQTT服务器 {} 消息处理任务启动失败: {}!!", kTag, name, err);
    }
  });
}

void Client::dispatch(const ClientPtr& self, const Message& msg) {
  std::vector<MessageHandler> handlers;
  {
    std::lock_guard lk(self->mu_);
    for (const auto& [filter, sub] : self->subs_) {
      if (TopicMatches(filter, msg.Topic)) handlers.push_back(sub.handler);
    }
  }
  for (const auto& h : handlers) {
    try {
      h(self, msg);
    } catch (const std::exception& e) {
      applog::Error("[{}] MQTT服务器 {} 主题 {} 的消息处理异常: {}!!", kTag, self->config_.BrokerName, msg.Topic,
                    e.what());
    }
  }
}

void Client::refuse(const ClientPtr& self, const Message& msg) {
  const auto& limits = self->config_.MessageLimits;
  applog::Error("[{}] MQTT服务器 {} 主题 {} 的消息过多({}条处理中, {}条排队), 已拒绝: {}!!", kTag,
                self->config_.BrokerName, msg.Topic, limits.running, limits.queued, msg.Payload);
  if (self->config_.OnRefused) self->config_.OnRefused(self, msg);
}

core::Error Client::Start() {
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed;
  if (started_) return {};
  try {
    loop_ = std::thread(&Client::run, this);
  } catch (const std::system_error& e) {
    return libError(e);
  }
  started_ = true;
  return {};
}

void Client::run() {
  std::optional<std::chrono::steady_clock::time_point> connectedAt;
  while (!ctx_->Done()) {
    if (client_->is_connected()) {
      // A lost connection wakes this at once; the bound is only a safety net.
      waitUntil([this] { return ctx_->Done() || !client_->is_connected(); },
                std::chrono::steady_clock::now() + kConnectedPoll);
      continue;
    }
    if (connectedAt && backoff_) {
      backoff_->Lost(std::chrono::steady_clock::now() - *connectedAt);
      if (!waitRetry()) break;
    }
    connectedAt.reset();
    applog::Info("[{}] 尝试连接MQTT服务器: {} {} ...", kTag, config_.BrokerName, maskedList(brokers_));
    if (auto err = connect()) {
      if (ctx_->Done()) break;
      applog::Error("[{}] MQTT服务器 {} 连接失败: {}!!", kTag, config_.BrokerName, err);
      if (!waitRetry()) break;
      continue;
    }
    if (brokers_.size() > 1) {
      applog::Info("[{}] MQTT服务器 {} 已连接到 {}", kTag, config_.BrokerName, MaskURLPassword(connectedTo_));
    }
    if (auto err = resubscribe()) {
      if (ctx_->Done()) break;
      applog::Error("[{}] MQTT服务器 {} 订阅失败: {}!!", kTag, config_.BrokerName, err);
      disconnect(0ms);
      if (!waitRetry()) break;
      continue;
    }
    connectedAt = std::chrono::steady_clock::now();
    wake();  // WaitConnected
    if (config_.OnConnected) config_.OnConnected();
  }
  if (client_->is_connected() || (connecting_ && !connecting_->is_complete())) disconnect(kCloseQuiesce);
  markDone_();
}

core::Error Client::connect() {
  core::Error err;
  for (const auto& broker : brokers_) {
    // One address per library connect: given a list, the library goes on to the list's next
    // address by itself after a loss, racing this loop's own attempt.
    if (brokers_.size() > 1) opts_->set_servers(std::make_shared<mqtt::string_collection>(broker));
    err = connectOnce();
    if (!err) {
      connectedTo_ = broker;
      return {};
    }
    if (ctx_->Done()) break;
  }
  return err;
}

core::Error Client::connectOnce() {
  try {
    connecting_ = client_->connect(*opts_);
  } catch (const std::exception& e) {
    return libError(e);
  }
  auto err = waitToken(connecting_);
  if (err && anyTLS(brokers_) && !ctx_->Done()) {
    return core::Wrapf(err, "{} (TLS: {})", err, tlsChecks(config_));
  }
  return err;
}

void Client::disconnect(std::chrono::milliseconds quiesce) {
  try {
    client_->disconnect(static_cast<int>(quiesce.count()))->wait_for(quiesce + kDisconnectWait);
  } catch (const std::exception&) {
    // Not connected after all, or a connect still pending: either way nothing is left to end.
  }
}

core::Error Client::resubscribe() {
  std::lock_guard subLk(subMu_);
  std::vector<std::pair<std::string, uint8_t>> subs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [topic, sub] : subs_) subs.emplace_back(topic, sub.qos);
  }
  for (const auto& [topic, qos] : subs) {
    if (ctx_->Done()) return ctx_->Err();
    mqtt::token_ptr tok;
    try {
      tok = client_->subscribe(topic, qos);
    } catch (const std::exception& e) {
      return libError(e);
    }
    if (auto err = waitToken(tok)) return err;
  }
  return {};
}

template <typename TokenPtr>
core::Error Client::waitToken(const TokenPtr& tok, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A token that finished before this is seen by is_complete, a later one calls the listener.
  tok->set_action_callback(*tokenDone_);
  waitUntil([&] { return tok->is_complete() || ctx_->Done(); }, deadline);
  if (!tok->is_complete() && deadline && ctx_->Done()) {
    waitUntil([&] { return tok->is_complete(); }, std::min(*deadline, std::chrono::steady_clock::now() + kStopGrace));
  }
  if (tok->is_complete()) {
    try {
      tok->wait();  // throws the failure of a finished token
    } catch (const std::exception& e) {
      return libError(e);
    }
    return {};
  }
  if (ctx_->Done()) return ctx_->Err();
  return ErrPublishTimeout;
}

bool Client::waitInterval(std::chrono::milliseconds d) { return !ctx_->WaitFor(d); }

bool Client::waitRetry() {
  if (!backoff_) return waitInterval(config_.ReconnectWait);
  const auto wait = backoff_->Next(rng_);
  applog::Info("[{}] MQTT服务器 {} {:.3f}秒后重试", kTag, config_.BrokerName,
               std::chrono::duration<double>(wait).count());
  return waitInterval(wait);
}

void Client::wake() {
  {
    std::lock_guard lk(wakeMu_);
    ++wakes_;
  }
  wakeCv_.notify_all();
}

bool Client::waitUntil(const std::function<bool()>& ready, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lk(wakeMu_);
  while (true) {
    const uint64_t seen = wakes_;
    // ready() runs unlocked: it asks the library and contexts, whose callbacks call wake().
    lk.unlock();
    if (ready()) return true;
    lk.lock();
    auto moved = [&] { return wakes_ != seen; };
    if (!deadline) {
      wakeCv_.wait(lk, moved);
    } else if (!wakeCv_.wait_until(lk, *deadline, moved)) {
      lk.unlock();
      return ready();
    }
  }
}

core::Error Client::checkStateLocked() const {
  if (closed_) return ErrClosed;
  if (!started_) return ErrNotStarted;
  return ctx_->Err();
}

core::Error Client::Publish(const std::string& topic, uint8_t qos, bool retained, std::string_view payload) {
  if (topic.empty()) return ErrTopicEmpty;
  if (!validQos(qos)) return ErrQosInvalid;
  mqtt::delivery_token_ptr tok;
  {
    std::lock_guard lk(mu_);
    if (auto err = checkStateLocked()) return err;
    if (!client_->is_connected()) return ErrNotConnected;
    try {
      // An empty payload (clearing a retained message) still needs a valid pointer.
      tok = client_->publish(topic, payload.empty() ? "" : payload.data(), payload.size(), qos, retained);
    } catch (const std::exception& e) {
      return libError(e);
    }
  }
  return waitToken(tok, std::chrono::steady_clock::now() + config_.PublishTimeout);
}

core::Error Client::Subscribe(const std::string& topic, uint8_t qos, MessageHandler handler) {
  if (topic.empty()) return ErrTopicEmpty;
  if (!validQos(qos)) return ErrQosInvalid;
  if (!handler) return ErrHandlerNil;
  std::lock_guard subLk(subMu_);
  mqtt::token_ptr tok;
  {
    std::lock_guard lk(mu_);
    if (auto err = checkStateLocked()) return err;
    subs_[topic] = subscription{qos, std::move(handler)};
    if (!client_->is_connected()) return {};  // made by resubscribe after the next connect
    try {
      tok = client_->subscribe(topic, qos);
    } catch (const std::exception& e) {
      return libError(e);
    }
  }
  return waitToken(tok);
}

bool Client::IsConnected() {
  std::lock_guard lk(mu_);
  if (closed_ || ctx_->Done()) return false;
  return client_->is_connected();
}

core::Error Client::WaitConnected(const core::ContextPtr& ctx) {
  const core::ContextPtr& until = ctx ? ctx : ctx_;
  // The connection loop wakes this after each connect, the stop after ctx_ ends.
  auto untilWake = until->AfterFunc([this] { wake(); });
  while (true) {
    if (IsConnected()) return {};
    {
      std::lock_guard lk(mu_);
      if (auto err = checkStateLocked()) return err;
    }
    if (until->Done()) return until->Err();
    waitUntil([&] { return until->Done() || ctx_->Done() || client_->is_connected(); });
  }
}

void Client::Close() {
  bool started;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      // Stops the delivery too: nothing waiting starts once the client is seen closed.
      cancel_();
    }
    started = started_;
  }
  if (started) {
    done_->Wait();
    std::call_once(joined_, [this] { loop_.join(); });
  }
  if (size_t left = delivery_->Wait()) {
    applog::Warn("[{}] MQTT服务器 {} 已关闭, {}条排队的消息未处理!", kTag, config_.BrokerName, left);
  }
}

}  // namespace mqtt_reporter
