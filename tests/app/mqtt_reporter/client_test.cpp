#include "app/mqtt_reporter/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <string>
#include <future>
#include <mutex>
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

TEST(MQTTClient, RetriesAfterAFixedPauseWhileBrokerIsDown) {
  testsupport::AppTree tree;
  EXPECT_EQ(mqtt_reporter::ClientConfig{}.ReconnectWait, 5s);
  const std::string url = freeURL();
  auto cfg = configFor(url, "down");
  cfg.ReconnectWait = 1s;
  auto c = newClient(cfg);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(c->Start());
  const std::string attempt = "[Reporter] 尝试连接MQTT服务器: down " + url + " ...";
  ASSERT_TRUE(WaitUntil([&] { return tree.CountLog(attempt) >= 3; }, 40s)) << tree.Log();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Attempts at about 0, 1 and 2 seconds: the wait neither shrinks nor grows.
  EXPECT_GE(elapsed, 1800ms);
  EXPECT_LE(elapsed, 15s);
  EXPECT_GE(tree.CountLog("[Reporter] MQTT服务器 down 连接失败: "), 2u);
  c->Close();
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

TEST(MQTTClient, SubscriptionsComeBackAfterBrokerRestart) {
  testsupport::AppTree tree;
  Broker broker;
  auto sub = connected(broker.URL(), "sub");
  auto pub = connected(broker.URL(), "pub");
  auto inbox = std::make_shared<Inbox>();
  ASSERT_FALSE(sub->Subscribe("cmd", 1, Inbox::HandlerOf(inbox)));

  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return tree.CountLog("[Reporter] MQTT服务器 sub 连接丢失: ") == 1; })) << tree.Log();
  EXPECT_TRUE(WaitUntil([&] { return !sub->IsConnected(); }));
  broker.Start();
  ASSERT_TRUE(WaitUntil([&] { return sub->IsConnected() && pub->IsConnected(); }, kConnectBound));
  // The resubscription follows the connection closely; publish until it is in place.
  ASSERT_TRUE(WaitUntil(
      [&] {
        (void)pub->Publish("cmd", 1, false, "again");
        return WaitUntil([&] { return inbox->Count() > 0; }, 300ms);
      },
      kConnectBound));
  EXPECT_EQ(inbox->At(0).Payload, "again");
  EXPECT_EQ(tree.CountLog("[Reporter] MQTT服务器 sub 连接成功"), 2u);
  pub->Close();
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
  auto c = connected(broker.URL(), "slow");
  broker.Pause();  // the connection stays up but no acknowledgement comes
  auto pending = std::async(std::launch::async, [&] { return c->Publish("t", 1, false, "x"); });
  ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  c->Close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto err = pending.get();
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Message();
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
  broker.Stop();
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
  auto pub = connected(broker.URL(), "pub");
  publishAll(pub, {"busy"});
  ASSERT_TRUE(WaitUntil([&] { return gate->Started().size() == 1; }));
  publishAll(pub, {"w1", "w2", "w3", "over"});
  // The refusal of the last one shows the three before it waiting.
  ASSERT_TRUE(WaitUntil([&] { return gate->Refused().size() == 1; }));

  auto closed = std::async(std::launch::async, [&] { sub->Close(); });
  ASSERT_TRUE(WaitUntil([&] { return !sub->IsConnected(); }));
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "the running handler is waited for";
  gate->Release("busy");
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gate->Started(), (std::vector<std::string>{"busy"}));
  EXPECT_EQ(tree.CountLog("[Reporter] MQTT服务器 gated 已关闭, 3条排队的消息未处理!"), 1u);
  pub->Close();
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
