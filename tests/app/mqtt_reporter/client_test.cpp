#include "app/mqtt_reporter/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <string>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

#include "rtu_linux_modules/core/text.h"
#include "tests/app/mqtt_reporter/broker.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using mqtt_reporter::ClientPtr;
using mqtt_reporter::Message;
using mqtttest::Broker;
using testsupport::WaitUntil;

constexpr auto kConnectBound = 30s;  // later clients of a process take a few seconds to connect
constexpr auto kReconnectWait = 200ms;  // a broker outage need not cost the default pause

mqtt_reporter::ClientConfig configFor(const std::string& url, const std::string& name) {
  mqtt_reporter::ClientConfig c;
  c.Broker = url;
  c.BrokerName = name;
  c.ClientID = name;
  c.Qos = 1;
  c.ReconnectWait = kReconnectWait;
  return c;
}

ClientPtr newClient(const mqtt_reporter::ClientConfig& cfg, const core::ContextPtr& parent = nullptr) {
  auto c = mqtt_reporter::NewClient(cfg, parent);
  if (!c) throw std::runtime_error(c.error().Message());
  return *c;
}

ClientPtr connected(const std::string& url, const std::string& name,
                    std::chrono::milliseconds publishTimeout = mqtt_reporter::ClientConfig{}.PublishTimeout) {
  auto cfg = configFor(url, name);
  cfg.PublishTimeout = publishTimeout;
  auto c = newClient(cfg);
  EXPECT_FALSE(c->Start());
  EXPECT_TRUE(WaitUntil([&] { return c->IsConnected(); }, kConnectBound)) << name;
  return c;
}

// Messages seen by a handler; shared with the handler's tasks, which may outlive a test's scope.
struct Inbox {
  std::mutex mu;
  std::vector<Message> msgs;
  std::vector<ClientPtr> receivers;

  static mqtt_reporter::MessageHandler HandlerOf(const std::shared_ptr<Inbox>& in) {
    return [in](const ClientPtr& c, const Message& m) {
      std::lock_guard lk(in->mu);
      in->msgs.push_back(m);
      in->receivers.push_back(c);
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return msgs.size();
  }
  Message At(size_t i) {
    std::lock_guard lk(mu);
    return msgs.at(i);
  }
};

std::string freeURL() { return "tcp://127.0.0.1:" + std::to_string(testsupport::FreePort()); }

// Makes a broker's address one that is down. A broker just started may not have reached its main
// loop yet, and a stop sent before that is lost (and waited out); the loop logs the connection
// with which the start probed the port.
void stopOnceRunning(Broker& broker) {
  EXPECT_TRUE(WaitUntil([&] { return broker.Log().find("New connection from") != std::string::npos; }))
      << broker.Log();
  broker.Stop();
}

// Bytes that arrived on the established loopback connections to port and were not read yet. With
// the broker frozen, a message has reached it once this is above zero.
size_t unreadAtBroker(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  size_t unread = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;  // queues: "<to send>:<to read>" in hex
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    if (state != "01" || colon == std::string::npos || queues.find(':') == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

TEST(MQTTClient, RefusesBadArgumentsAndStates) {
  testsupport::AppTree tree;
  EXPECT_EQ(mqtt_reporter::NewClient(configFor("", "x")).error().Message(), "mqtt broker is empty");

  auto withWill = configFor(freeURL(), "will");
  withWill.Qos = 3;
  withWill.Topics[mqtt_reporter::kTopicOffline] = "off";
  EXPECT_EQ(mqtt_reporter::NewClient(withWill).error().Message(), "mqtt qos is invalid");
  withWill.Topics[mqtt_reporter::kTopicOffline] = "";
  EXPECT_TRUE(mqtt_reporter::NewClient(withWill).ok()) << "qos only matters for a will";
  EXPECT_FALSE(mqtt_reporter::NewClient(configFor("bogus://127.0.0.1:1", "x")).ok());

  auto c = newClient(configFor(freeURL(), "down"));
  auto handler = [](const ClientPtr&, const Message&) {};
  EXPECT_EQ(c->Publish("t", 1, false, "x").Message(), "mqtt client not started");
  EXPECT_EQ(c->Subscribe("t", 1, handler).Message(), "mqtt client not started");
  EXPECT_EQ(c->WaitConnected().Message(), "mqtt client not started");
  EXPECT_EQ(c->Publish("", 1, false, "x").Message(), "mqtt topic is empty");
  EXPECT_EQ(c->Publish("t", 3, false, "x").Message(), "mqtt qos is invalid");
  EXPECT_EQ(c->Subscribe("", 1, handler).Message(), "mqtt topic is empty");
  EXPECT_EQ(c->Subscribe("t", 3, handler).Message(), "mqtt qos is invalid");
  EXPECT_EQ(c->Subscribe("t", 1, nullptr).Message(), "mqtt message handler is nil");

  ASSERT_FALSE(c->Start());
  EXPECT_FALSE(c->Start()) << "a second Start does nothing";
  EXPECT_EQ(c->Publish("t", 1, false, "x").Message(), "mqtt client not connected");
  EXPECT_FALSE(c->Subscribe("t", 1, handler)) << "remembered until a connection exists";
  EXPECT_FALSE(c->IsConnected());

  c->Close();
  c->Close();
  EXPECT_EQ(c->Start().Message(), "mqtt client is closed, cannot perform operation");
  EXPECT_TRUE(core::Is(c->Publish("t", 1, false, "x"), mqtt_reporter::ErrClosed));
  EXPECT_TRUE(core::Is(c->WaitConnected(), mqtt_reporter::ErrClosed));
}

// A client left at the default pause retries a broker that is down every 5 seconds.
TEST(MQTTClient, RetriesAfterAFixedPauseWhileBrokerIsDown) {
  testsupport::AppTree tree;
  const std::string url = freeURL();
  mqtt_reporter::ClientConfig cfg;  // no pause set
  cfg.Broker = url;
  cfg.BrokerName = cfg.ClientID = "down";
  auto c = newClient(cfg);
  ASSERT_FALSE(c->Start());
  const std::string attempt = "[Reporter] 尝试连接MQTT服务器: down " + url + " ...";
  std::vector<std::chrono::steady_clock::time_point> seen;
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(WaitUntil([&] { return tree.CountLog(attempt) >= n; }, 60s)) << tree.Log();
    seen.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_GE(tree.CountLog("[Reporter] MQTT服务器 down 连接失败: "), 2u) << tree.Log();
  c->Close();
  // Each attempt is seen a poll or so after it is logged: the gaps are the pause give or take that
  // lateness. The pause neither shrinks nor grows (doubled, the second would be 10 seconds).
  for (size_t i = 1; i < seen.size(); ++i) {
    const auto gap = seen[i] - seen[i - 1];
    EXPECT_GE(gap, 4500ms) << "gap " << i;
    EXPECT_LT(gap, 8s) << "gap " << i;
  }
}

// The waits a client with a back-off logged so far, in order.
std::vector<std::chrono::milliseconds> loggedWaits(const testsupport::AppTree& tree, const std::string& name) {
  const std::regex line("MQTT服务器 " + name + " ([0-9]+)\\.([0-9]{3})秒后重试");
  std::vector<std::chrono::milliseconds> waits;
  const std::string log = tree.Log();
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    waits.emplace_back(std::stoll((*it)[1]) * 1000 + std::stoll((*it)[2]));
  }
  return waits;
}

// The client's connection steps in the log, a letter each: A an attempt, F its failure, S the
// connection, L its loss, W a logged wait.
std::string connectionSteps(const testsupport::AppTree& tree, const std::string& name) {
  const std::string server = "MQTT服务器 " + name + " ";
  const std::pair<std::string, char> kinds[] = {{"尝试连接MQTT服务器: " + name + " ", 'A'},
                                                {server + "连接失败", 'F'},
                                                {server + "连接成功", 'S'},
                                                {server + "连接丢失", 'L'}};
  const std::regex wait(server + "[0-9]+\\.[0-9]{3}秒后重试");
  std::string steps;
  std::istringstream in(tree.Log());
  for (std::string line; std::getline(in, line);) {
    for (const auto& [text, letter] : kinds) {
      if (line.find(text) != std::string::npos) steps += letter;
    }
    if (std::regex_search(line, wait)) steps += 'W';
  }
  return steps;
}

TEST(Backoff, BoundsGrowToTheCapAndResetAfterAHeldConnection) {
  using mqtt_reporter::Backoff;
  // A step is a retry expecting its wait (without jitter, the bound itself) or, as -held, a loss.
  struct Case {
    const char* name;
    Backoff::Settings settings;
    std::vector<std::chrono::milliseconds> steps;
  };
  const Case cases[] = {
      {"doubles to the cap", {200ms, 1000ms, false}, {200ms, 400ms, 800ms, 1000ms, 1000ms}},
      {"cap equal to the start", {5s, 5s, false}, {5s, 5s, 5s}},
      {"a short connection keeps the bound", {1s, 60s, false}, {1s, 2s, -59s, 4s, 8s}},
      {"a held connection starts over", {1s, 60s, false}, {1s, 2s, 4s, -60s, 1s, 2s, -1h, 1s}},
      {"a bound that does not divide the cap", {3s, 10s, false}, {3s, 6s, 10s, 10s}},
      {"below a millisecond is one", {0ms, 0ms, false}, {1ms, 1ms}},
      {"a day's cap does not overflow", {1ms, 24h, false}, {1ms, 2ms, 4ms}},
  };
  std::mt19937_64 rng(1);
  for (const auto& c : cases) {
    Backoff b(c.settings);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i] < 0ms) {
        b.Lost(-c.steps[i]);
        continue;
      }
      EXPECT_EQ(b.Bound(), c.steps[i]) << c.name << " step " << i;
      EXPECT_EQ(b.Next(rng), c.steps[i]) << c.name << " step " << i;
    }
  }
  Backoff long_({1ms, 24h, false});
  for (int i = 0; i < 1000; ++i) long_.Next(rng);
  EXPECT_EQ(long_.Bound(), 24h);

  // Full jitter: every draw within [0, bound], spread over the whole range.
  for (const auto bound : {200ms, 5000ms, 300000ms}) {
    Backoff b({bound, bound, true});
    constexpr int kDraws = 4000;
    std::chrono::milliseconds lo = bound, hi = 0ms, sum = 0ms;
    for (int i = 0; i < kDraws; ++i) {
      const auto w = b.Next(rng);
      ASSERT_GE(w, 0ms);
      ASSERT_LE(w, bound);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
      sum += w;
    }
    EXPECT_LT(lo, bound / 20) << bound.count();
    EXPECT_GT(hi, bound * 19 / 20) << bound.count();
    EXPECT_NEAR(double(sum.count()) / kDraws, bound.count() / 2.0, bound.count() * 0.05) << bound.count();
  }
}

TEST(MQTTClient, BackoffWaitsFollowTheBoundThroughAnOutage) {
  struct Case {
    const char* name;
    bool jitter;
  };
  for (const auto& c : {Case{"exact", false}, Case{"jittered", true}}) {
    testsupport::AppTree tree;
    Broker broker;
    stopOnceRunning(broker);
    auto cfg = configFor(broker.URL(), c.name);
    cfg.Reconnect = mqtt_reporter::Backoff::Settings{20ms, 80ms, c.jitter};
    auto client = newClient(cfg);
    ASSERT_FALSE(client->Start());
    ASSERT_TRUE(WaitUntil([&] { return loggedWaits(tree, c.name).size() >= 5; }, 60s)) << tree.Log();
    broker.Start();
    ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }, kConnectBound)) << tree.Log();
    // The connection did not hold for a minute: the first retry after its loss keeps the grown bound.
    const size_t before = loggedWaits(tree, c.name).size();
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return loggedWaits(tree, c.name).size() >= before + 2; }, 60s)) << tree.Log();
    client->Close();

    const auto waits = loggedWaits(tree, c.name);
    const std::vector<std::chrono::milliseconds> bounds = {20ms, 40ms, 80ms};
    for (size_t i = 0; i < waits.size(); ++i) {
      const auto bound = bounds[std::min(i, bounds.size() - 1)];
      if (c.jitter) {
        EXPECT_LE(waits[i], bound) << c.name << " wait " << i;
      } else if (i < before) {
        EXPECT_EQ(waits[i], bound) << c.name << " wait " << i;
      } else {
        EXPECT_EQ(waits[i], 80ms) << c.name << " wait " << i;
      }
    }
    // Every attempt but the first follows a logged wait; the loss itself is not an attempt. The
    // close may come during an attempt.
    EXPECT_TRUE(std::regex_match(connectionSteps(tree, c.name), std::regex("(AFW)+ASLW(AFW)*A?")))
        << connectionSteps(tree, c.name) << "\n" << tree.Log();
  }
}

TEST(MQTTClient, SeveralAddressesAreTriedInOrderFromTheStartOnEveryAttempt) {
  testsupport::AppTree tree;
  Broker first, second;
  stopOnceRunning(first);
  // An address the library cannot use at all is passed over like one that is down.
  const std::string secret = "tcp://u:addr-pw@127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto cfg = configFor("", "fo");
  cfg.Brokers = {secret, first.URL(), second.URL()};
  cfg.ReconnectWait = 30s;  // longer than the test: a retry would not come in time
  auto c = newClient(cfg);
  ASSERT_FALSE(c->Start());
  // The line follows the connection.
  ASSERT_TRUE(WaitUntil([&] { return tree.CountLog("[Reporter] MQTT服务器 fo 已连接到 " + second.URL()) == 1; },
                        kConnectBound))
      << tree.Log();
  EXPECT_TRUE(c->IsConnected());
  const std::string attempt = "[Reporter] 尝试连接MQTT服务器: fo tcp://u:******@127.0.0.1:" +
                              secret.substr(secret.rfind(':') + 1) + ", " + first.URL() + ", " + second.URL() + " ...";
  EXPECT_EQ(tree.CountLog(attempt), 1u) << tree.Log();
  EXPECT_EQ(tree.Log().find("addr-pw"), std::string::npos);

  // After losing the second, the list is tried from its start: the first is back by then.
  first.Start();
  second.Stop();
  ASSERT_TRUE(WaitUntil([&] { return tree.CountLog("[Reporter] MQTT服务器 fo 已连接到 " + first.URL()) == 1; },
                        kConnectBound))
      << tree.Log();
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(tree.CountLog(attempt), 2u) << tree.Log();
  EXPECT_EQ(tree.CountLog("[Reporter] MQTT服务器 fo 连接失败"), 0u) << tree.Log();
  c->Close();
}

// A connection lost on an address that is not the list's last: the library itself goes on to the
// next address at once, racing the client's own retry (at once, or after the back-off's wait).
// Whichever makes the connection, it comes with its subscriptions and its connect callback.
TEST(MQTTClient, ALossBeforeTheListsEndMovesToTheNextAddressWithTheSubscriptions) {
  struct Case {
    const char* name;
    std::optional<mqtt_reporter::Backoff::Settings> reconnect;
  };
  for (const Case& tc :
       {Case{"atonce", std::nullopt}, Case{"backoff", mqtt_reporter::Backoff::Settings{300ms, 300ms, false}}}) {
    SCOPED_TRACE(tc.name);
    testsupport::AppTree tree;
    Broker first, second;
    auto cfg = configFor("", tc.name);
    cfg.Brokers = {first.URL(), second.URL()};
    cfg.Reconnect = tc.reconnect;
    std::atomic<int> connects{0};
    cfg.OnConnected = [&] { ++connects; };
    auto c = newClient(cfg);
    auto inbox = std::make_shared<Inbox>();
    ASSERT_FALSE(c->Start());
    ASSERT_FALSE(c->Subscribe("cmd", 1, Inbox::HandlerOf(inbox)));
    ASSERT_TRUE(WaitUntil([&] { return connects == 1; }, kConnectBound)) << tree.Log();
    const std::string on = std::string("[Reporter] MQTT服务器 ") + tc.name + " 已连接到 ";
    EXPECT_EQ(tree.CountLog(on + first.URL()), 1u) << tree.Log();

    first.Stop();
    ASSERT_TRUE(WaitUntil([&] { return connects == 2; }, kConnectBound)) << tree.Log();
    // The connect callback comes with the subscriptions in place: a message sent now comes back
    // through them (the client's own, since only the second broker is up).
    ASSERT_FALSE(c->Publish("cmd", 1, false, "on the second"));
    ASSERT_TRUE(WaitUntil([&] { return inbox->Count() > 0; })) << tree.Log();
    EXPECT_EQ(inbox->At(0).Payload, "on the second");
    EXPECT_EQ(tree.CountLog(on + second.URL()), 1u) << tree.Log();
    EXPECT_EQ(tree.CountLog(std::string("[Reporter] MQTT服务器 ") + tc.name + " 连接失败"), 0u) << tree.Log();
    c->Close();
  }
}

TEST(MQTTClient, JitterShufflesTheAddressesOfEachClientItsOwnWay) {
  testsupport::AppTree tree;
  const std::string a = freeURL(), b = freeURL();
  std::vector<ClientPtr> clients;
  constexpr int kClients = 16;  // both orders fail to show up once in 30 000 runs
  for (int i = 0; i < kClients; ++i) {
    auto cfg = configFor("", "s" + std::to_string(i));
    cfg.Brokers = {a, b};
    cfg.Reconnect = mqtt_reporter::Backoff::Settings{60s, 60s, true};
    clients.push_back(newClient(cfg));
    ASSERT_FALSE(clients.back()->Start());
  }
  ASSERT_TRUE(WaitUntil([&] { return tree.CountLog("尝试连接MQTT服务器: s") == kClients; })) << tree.Log();
  for (auto& c : clients) c->Close();
  const size_t ab = tree.CountLog(" " + a + ", " + b + " ..."), ba = tree.CountLog(" " + b + ", " + a + " ...");
  EXPECT_EQ(ab + ba, size_t(kClients));
  EXPECT_GT(ab, 0u) << tree.Log();
  EXPECT_GT(ba, 0u) << tree.Log();
}

TEST(MQTTClient, SeveralAddressesAreCheckedLikeOne) {
  auto cfg = configFor("", "x");
  cfg.Brokers = {freeURL(), ""};
  EXPECT_EQ(mqtt_reporter::NewClient(cfg).error().Message(), "mqtt broker is empty");
  // TLS files apply to every address, so every address must speak TLS.
  cfg.Brokers = {"ssl://127.0.0.1:1", freeURL()};
  cfg.CAFile = "/nonexistent/ca.pem";
  EXPECT_TRUE(core::Is(mqtt_reporter::NewClient(cfg).error(), mqtt_reporter::ErrTLSNeedsTLSBroker));
  cfg.Brokers = {"ssl://127.0.0.1:1", "mqtts://127.0.0.1:2"};
  EXPECT_TRUE(mqtt_reporter::NewClient(cfg).ok());
}

TEST(MQTTClient, SubscriptionBeforeConnectIsMadeOnConnect) {
  testsupport::AppTree tree;
  Broker broker;
  auto pub = connected(broker.URL(), "pub");
  ASSERT_FALSE(pub->Publish("dev/1/cmd", 1, true, "kept"));

  auto sub = newClient(configFor(broker.URL(), "sub"));
  auto inbox = std::make_shared<Inbox>();
  ASSERT_FALSE(sub->Start());
  ASSERT_FALSE(sub->Subscribe("dev/+/cmd", 1, Inbox::HandlerOf(inbox)));
  // The retained message can only arrive through the subscription made after connecting.
  ASSERT_TRUE(WaitUntil([&] { return inbox->Count() == 1; }, kConnectBound));
  EXPECT_EQ(inbox->At(0).Payload, "kept");
  EXPECT_EQ(inbox->At(0).Topic, "dev/1/cmd");
  EXPECT_TRUE(inbox->At(0).Retained);
  EXPECT_EQ(inbox->receivers.at(0), sub);
  EXPECT_EQ(tree.CountLog("[Reporter] MQTT服务器 sub 连接成功"), 1u);

  ASSERT_FALSE(pub->Publish("dev/2/cmd", 2, false, std::string("a\0b", 3)));
  ASSERT_FALSE(pub->Publish("dev/1/cmd", 0, true, ""));  // clears the retained message
  ASSERT_TRUE(WaitUntil([&] { return inbox->Count() == 3; }));
  // Each message is handled by a task of its own: the two may reach the inbox in either order.
  const bool binaryFirst = !inbox->At(1).Payload.empty();
  const auto& binary = inbox->At(binaryFirst ? 1 : 2);
  EXPECT_EQ(binary.Payload, std::string("a\0b", 3));
  EXPECT_FALSE(binary.Retained);
  EXPECT_EQ(inbox->At(binaryFirst ? 2 : 1).Payload, "");
  pub->Close();
  sub->Close();
  EXPECT_FALSE(sub->IsConnected());
}

// The client sends the message to itself: a second client of the process would take seconds to
// connect.
TEST(MQTTClient, SubscriptionsComeBackAfterBrokerRestart) {
  testsupport::AppTree tree;
  Broker broker;
  auto sub = connected(broker.URL(), "sub");
  auto inbox = std::make_shared<Inbox>();
  ASSERT_FALSE(sub->Subscribe("cmd", 1, Inbox::HandlerOf(inbox)));

  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return tree.CountLog("[Reporter] MQTT服务器 sub 连接丢失: ") == 1; })) << tree.Log();
  EXPECT_TRUE(WaitUntil([&] { return !sub->IsConnected(); }));
  broker.Start();  // with a fresh log
  // The resubscription follows the connection; the broker's log shows it in place.
  ASSERT_TRUE(WaitUntil([&] { return broker.Subscriptions("cmd") > 0; }, kConnectBound)) << tree.Log();
  ASSERT_FALSE(sub->Publish("cmd", 1, false, "again"));
  ASSERT_TRUE(WaitUntil([&] { return inbox->Count() > 0; }));
  EXPECT_EQ(inbox->At(0).Payload, "again");
  EXPECT_EQ(tree.CountLog("[Reporter] MQTT服务器 sub 连接成功"), 2u);
  sub->Close();
}

TEST(MQTTClient, FailedResubscriptionDropsTheConnectionAndRetries) {
  testsupport::AppTree tree;
  Broker broker;
  auto c = newClient(configFor(broker.URL(), "badsub"));
  ASSERT_FALSE(c->Start());
  // The broker drops a client that subscribes to an invalid filter.
  ASSERT_FALSE(c->Subscribe("bad/#/filter", 1, [](const ClientPtr&, const Message&) {}));
  ASSERT_TRUE(WaitUntil([&] { return tree.CountLog("[Reporter] MQTT服务器 badsub 订阅失败: ") >= 2; }, kConnectBound))
      << tree.Log();
  EXPECT_GE(tree.CountLog("[Reporter] 尝试连接MQTT服务器: badsub "), 2u);
  c->Close();
}

TEST(MQTTClient, CloseEndsPendingPublish) {
  testsupport::AppTree tree;
  Broker broker;
  auto c = connected(broker.URL(), "slow", 60s);  // far beyond the wait for the close below
  broker.Pause();  // the connection stays up but no acknowledgement comes
  ASSERT_EQ(unreadAtBroker(broker.port()), 0u);
  auto pending = std::async(std::launch::async, [&] { return c->Publish("t", 1, false, "x"); });
  ASSERT_TRUE(WaitUntil([&] { return unreadAtBroker(broker.port()) > 0; })) << "the message never left";
  auto closed = std::async(std::launch::async, [&] { c->Close(); });
  ASSERT_EQ(pending.wait_for(testsupport::Scaled(20s)), std::future_status::ready);
  auto err = pending.get();
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Message();
  ASSERT_EQ(closed.wait_for(testsupport::Scaled(20s)), std::future_status::ready);
}

TEST(MQTTClient, APublishTheBrokerNeverAcknowledgesFailsAtItsDeadline) {
  testsupport::AppTree tree;
  Broker broker;
  auto c = connected(broker.URL(), "silent", 300ms);
  broker.Pause();  // a link gone silent: no acknowledgement, no error either
  auto pending = std::async(std::launch::async, [&] { return c->Publish("t", 1, false, "x"); });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto err = pending.get();
  EXPECT_TRUE(core::Is(err, mqtt_reporter::ErrPublishTimeout)) << err.Message();
  broker.Resume();
  c->Close();
}

TEST(MQTTClient, OwnerStopEndsTheClient) {
  testsupport::AppTree tree;
  auto [parent, cancel] = core::WithCancel(core::Background());
  auto c = newClient(configFor(freeURL(), "owned"), parent);
  ASSERT_FALSE(c->Start());
  auto waiting = std::async(std::launch::async, [&] { return c->WaitConnected(); });
  cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().Message(), "context canceled");
  EXPECT_EQ(c->Publish("t", 1, false, "x").Message(), "context canceled");
  EXPECT_FALSE(c->IsConnected());
  c->Close();
}

// A wait for the connection ends with the caller's context, and otherwise with the connect.
TEST(MQTTClient, WaitConnectedEndsWithItsContextOrTheConnect) {
  testsupport::AppTree tree;
  Broker broker;
  stopOnceRunning(broker);
  auto c = newClient(configFor(broker.URL(), "late"));
  ASSERT_FALSE(c->Start());

  auto [waitCtx, endWait] = core::WithCancel(core::Background());
  auto given = std::async(std::launch::async, [&, ctx = waitCtx] { return c->WaitConnected(ctx); });
  ASSERT_EQ(given.wait_for(300ms), std::future_status::timeout);
  endWait();
  ASSERT_EQ(given.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(given.get().Message(), "context canceled");

  auto untilUp = std::async(std::launch::async, [&] { return c->WaitConnected(); });
  broker.Start();
  ASSERT_EQ(untilUp.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(untilUp.get());
  EXPECT_TRUE(c->IsConnected());
  EXPECT_FALSE(c->Publish("t", 1, false, "x"));
  c->Close();
}

TEST(MQTTClient, HandlersRunConcurrently) {
  testsupport::AppTree tree;
  Broker broker;
  auto sub = connected(broker.URL(), "sub");
  auto pub = connected(broker.URL(), "pub");
  auto secondSeen = std::make_shared<std::promise<void>>();
  auto firstResult = std::make_shared<std::promise<bool>>();
  ASSERT_FALSE(sub->Subscribe("work", 1, [secondSeen, firstResult](const ClientPtr&, const Message& m) {
    if (m.Payload == "first") {
      // Blocks until the second message's handler ran: only possible if it runs on another task.
      firstResult->set_value(secondSeen->get_future().wait_for(20s) == std::future_status::ready);
    } else {
      secondSeen->set_value();
    }
  }));
  auto result = firstResult->get_future();
  ASSERT_FALSE(pub->Publish("work", 1, false, "first"));
  ASSERT_FALSE(pub->Publish("work", 1, false, "second"));
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  pub->Close();
  sub->Close();
}

// A handler that holds each message until the test lets it go, noting the order of starts.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started, refused;
  std::set<std::string> released;
  size_t ended = 0;

  static mqtt_reporter::MessageHandler HandlerOf(const std::shared_ptr<Gate>& g) {
    return [g](const ClientPtr&, const Message& m) {
      std::unique_lock lk(g->mu);
      g->started.push_back(m.Payload);
      g->cv.wait_for(lk, 30s, [&] { return g->released.contains(m.Payload) || g->released.contains("*"); });
      ++g->ended;
    };
  }
  void Release(const std::string& payload) {
    std::lock_guard lk(mu);
    released.insert(payload);
    cv.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard lk(mu);
    return started;
  }
  std::vector<std::string> Refused() {
    std::lock_guard lk(mu);
    return refused;
  }
  size_t Ended() {
    std::lock_guard lk(mu);
    return ended;
  }
};

// A client whose messages on "work" go to gate, with the given bounds.
ClientPtr gated(const std::string& url, const std::shared_ptr<Gate>& gate, mqtt_reporter::Delivery::Limits limits) {
  auto cfg = configFor(url, "gated");
  cfg.MessageLimits = limits;
  auto self = std::make_shared<std::weak_ptr<mqtt_reporter::Client>>();
  cfg.OnRefused = [gate, self](const ClientPtr& c, const Message& m) {
    EXPECT_EQ(c, self->lock());
    std::lock_guard lk(gate->mu);
    gate->refused.push_back(m.Payload);
  };
  auto c = newClient(cfg);
  *self = c;
  EXPECT_FALSE(c->Start());
  EXPECT_TRUE(WaitUntil([&] { return c->IsConnected(); }, kConnectBound));
  EXPECT_FALSE(c->Subscribe("work", 1, Gate::HandlerOf(gate)));
  return c;
}

void publishAll(const ClientPtr& pub, std::initializer_list<const char*> payloads) {
  for (const char* p : payloads) ASSERT_FALSE(pub->Publish("work", 1, false, p)) << p;
}

TEST(MQTTClient, DeliveryRunsABoundedNumberQueuesInOrderAndRefusesBeyond) {
  testsupport::AppTree tree;
  Broker broker;
  auto gate = std::make_shared<Gate>();
  auto sub = gated(broker.URL(), gate, {.running = 2, .queued = 2});
  auto pub = connected(broker.URL(), "pub");

  publishAll(pub, {"a1", "a2"});
  ASSERT_TRUE(WaitUntil([&] { return gate->Started().size() == 2; }));
  publishAll(pub, {"q1", "q2", "r1", "r2"});
  ASSERT_TRUE(WaitUntil([&] { return gate->Refused().size() == 2; }));
  EXPECT_EQ(gate->Refused(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(gate->Started().size(), 2u) << "two at once, the others wait";
  EXPECT_EQ(tree.CountLog("[Reporter] MQTT服务器 gated 主题 work 的消息过多(2条处理中, 2条排队), 已拒绝: r"), 2u);

  // Each freed place goes to the oldest waiting message.
  gate->Release("a2");
  ASSERT_TRUE(WaitUntil([&] { return gate->Started().size() == 3; }));
  EXPECT_EQ(gate->Started()[2], "q1");
  gate->Release("a1");
  ASSERT_TRUE(WaitUntil([&] { return gate->Started().size() == 4; }));
  EXPECT_EQ(gate->Started()[3], "q2");
  gate->Release("*");
  ASSERT_TRUE(WaitUntil([&] { return gate->Ended() == 4; }));

  // With room again, a message is handled, not refused.
  publishAll(pub, {"later"});
  ASSERT_TRUE(WaitUntil([&] { return gate->Ended() == 5; }));
  EXPECT_EQ(gate->Refused().size(), 2u);
  pub->Close();
  sub->Close();
  EXPECT_EQ(tree.CountLog("条排队的消息未处理"), 0u);
}

// Refusals waiting for their answer are bounded too: what is past that bound is counted, and a
// large refused payload is kept only as far as its log line shows it.
TEST(Delivery, RefusalsBeyondTheirBoundAreCountedNotKept) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> refused;
  std::vector<size_t> unanswered;
  auto hold = [&](std::unique_lock<std::mutex>& lk) { cv.wait_for(lk, 30s, [&] { return released; }); };
  mqtt_reporter::Delivery d(
      {.running = 1, .queued = 0, .refusing = 1},
      [&](const Message&) {
        std::unique_lock lk(mu);
        hold(lk);
      },
      [&](const Message& m) {
        std::unique_lock lk(mu);
        refused.push_back(m.Payload);
        hold(lk);
      },
      [&](size_t n) {
        std::lock_guard lk(mu);
        unanswered.push_back(n);
      },
      nullptr);
  auto refusedSoFar = [&] {
    std::lock_guard lk(mu);
    return refused;
  };
  ASSERT_FALSE(d.Push({"busy", "work"}));
  ASSERT_FALSE(d.Push({"r1", "work"}));
  ASSERT_TRUE(WaitUntil([&] { return refusedSoFar().size() == 1; }));
  const std::string big(10000, 'x');
  ASSERT_FALSE(d.Push({big, "work"}));  // the one place for a refusal
  ASSERT_FALSE(d.Push({"u1", "work"}));
  ASSERT_FALSE(d.Push({"u2", "work"}));
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return refusedSoFar().size() == 2; }));
  EXPECT_EQ(refusedSoFar()[1], core::CutForLog(big));
  d.Stop();
  EXPECT_EQ(d.Wait(), 0u);
  std::lock_guard lk(mu);
  EXPECT_EQ(unanswered, std::vector<size_t>{2});
}

TEST(MQTTClient, CloseLeavesWaitingMessagesUnhandled) {
  testsupport::AppTree tree;
  Broker broker;
  auto gate = std::make_shared<Gate>();
  auto sub = gated(broker.URL(), gate, {.running = 1, .queued = 3});
  // The client sends itself the messages: a second client of the process would take seconds to
  // connect.
  publishAll(sub, {"busy"});
  ASSERT_TRUE(WaitUntil([&] { return gate->Started().size() == 1; }));
  publishAll(sub, {"w1", "w2", "w3", "over"});
  // The refusal of the last one shows the three before it waiting.
  ASSERT_TRUE(WaitUntil([&] { return gate->Refused().size() == 1; }));

  auto closed = std::async(std::launch::async, [&] { sub->Close(); });
  ASSERT_TRUE(WaitUntil([&] { return !sub->IsConnected(); }));
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "the running handler is waited for";
  gate->Release("busy");
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gate->Started(), (std::vector<std::string>{"busy"}));
  EXPECT_EQ(tree.CountLog("[Reporter] MQTT服务器 gated 已关闭, 3条排队的消息未处理!"), 1u);
}

TEST(MQTTClient, WillOnlyOnUncleanLoss) {
  testsupport::AppTree tree;
  Broker broker;
  auto watcher = connected(broker.URL(), "watcher");
  auto inbox = std::make_shared<Inbox>();
  ASSERT_FALSE(watcher->Subscribe("offline/dev", 1, Inbox::HandlerOf(inbox)));

  testsupport::TempDir dir;
  testsupport::Process::Options opt;
  opt.argv = {WILL_HELPER, broker.URL(), "offline/dev", "{\"cmd\":\"offline\"}"};
  opt.stdoutPath = dir / "out";
  testsupport::Process helper(opt);
  ASSERT_TRUE(WaitUntil([&] { return testsupport::ReadFile(dir / "out").find("connected") != std::string::npos; },
                        kConnectBound));
  helper.Signal(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return inbox->Count() == 1; }));
  EXPECT_EQ(inbox->At(0).Payload, "{\"cmd\":\"offline\"}");

  auto clean = configFor(broker.URL(), "clean");
  clean.Topics[mqtt_reporter::kTopicOffline] = "offline/dev";
  clean.WillPayload = "clean-will";
  auto c = newClient(clean);
  ASSERT_FALSE(c->Start());
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, kConnectBound));
  c->Close();
  ASSERT_FALSE(watcher->Publish("offline/dev", 1, false, "marker"));
  ASSERT_TRUE(WaitUntil([&] { return inbox->Count() >= 2; }));
  EXPECT_EQ(inbox->At(1).Payload, "marker") << "a clean close sends no will";
  watcher->Close();
}

TEST(MQTTClient, AccountIsUsedAndNeverLogged) {
  testsupport::AppTree tree("trace");
  Broker broker({.user = "zelvo-user", .password = "s3cret-pw"});
  auto good = configFor(broker.URL(), "good");
  good.Username = "zelvo-user";
  good.Password = "s3cret-pw";
  auto bad = good;
  bad.BrokerName = bad.ClientID = "bad";
  bad.Password = "wr0ng-pw";
  auto g = newClient(good), b = newClient(bad);
  ASSERT_FALSE(g->Start());
  ASSERT_FALSE(b->Start());
  EXPECT_TRUE(WaitUntil([&] { return g->IsConnected(); }, kConnectBound));
  EXPECT_TRUE(WaitUntil([&] { return tree.CountLog("[Reporter] MQTT服务器 bad 连接失败: ") >= 1; }, kConnectBound));
  EXPECT_FALSE(b->IsConnected());
  g->Close();
  b->Close();
  const std::string log = tree.Log();
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(log.find("wr0ng-pw"), std::string::npos);
}

}  // namespace
