// The client against mosquitto's TLS listener, with certificates the test makes with openssl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "app/mqtt_reporter/client.h"
#include "tests/app/mqtt_reporter/broker.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using mqtt_reporter::ClientConfig;
using mqtt_reporter::ClientPtr;
using mqtt_reporter::Message;
using mqtttest::Broker;
using testsupport::WaitUntil;

constexpr auto kConnectBound = 30s;  // later clients of a process take a few seconds to connect
const std::string kSecret = "broker-secret-pw";

// Made once: a handful of openssl runs.
const mqtttest::PKI& pki() {
  static const mqtttest::PKI p;
  return p;
}

ClientConfig tlsConfig(const std::string& url, const std::string& name) {
  ClientConfig c;
  c.Broker = url;
  c.BrokerName = name;
  c.ClientID = name;
  c.Username = "tls-user";
  c.Password = kSecret;
  c.Qos = 1;
  c.CAFile = pki().ca;
  return c;
}

ClientPtr started(const ClientConfig& cfg) {
  auto c = mqtt_reporter::NewClient(cfg);
  if (!c) throw std::runtime_error(c.error().Message());
  EXPECT_FALSE((*c)->Start());
  return *c;
}

// The broker's log line of an accepted CONNECT names the client.
bool connectReached(const Broker& b, const std::string& clientID) {
  return b.Log().find(" as " + clientID + " ") != std::string::npos;
}

TEST(MQTTClientTLS, BrokerOfTheNamedCAIsReachedUnderBothSchemes) {
  testsupport::AppTree tree;
  Broker b({.tls = mqtttest::TLSListener{.certFile = pki().server, .keyFile = pki().serverKey}});
  // The certificate names 127.0.0.1 and localhost: both the address and the name check pass.
  for (const auto& [scheme, host] : {std::pair{"ssl", "127.0.0.1"}, {"mqtts", "localhost"}}) {
    SCOPED_TRACE(scheme);
    const std::string topic = std::string("tls/") + scheme;
    auto c = started(tlsConfig(b.TLSURL(scheme, host), std::string("tls-") + scheme));
    auto got = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    ASSERT_FALSE(c->Subscribe(topic, 1, [got](const ClientPtr&, const Message& m) {
      std::lock_guard lk(got->first);
      got->second.push_back(m.Payload);
    }));
    ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, kConnectBound)) << tree.Log() << b.Log();
    // The subscription is made right after the connection; a publish may come before its SUBACK.
    ASSERT_TRUE(WaitUntil([&] {
      EXPECT_FALSE(c->Publish(topic, 1, false, "report"));
      return WaitUntil(
          [&] {
            std::lock_guard lk(got->first);
            return !got->second.empty();
          },
          1s);
    }));
    std::lock_guard lk(got->first);
    EXPECT_EQ(got->second.front(), "report");
    c->Close();
  }
}

struct Refusal {
  const char* what;
  std::string certFile, keyFile;  // the broker's
  std::string caFile;             // the client's; empty: the system store
};

TEST(MQTTClientTLS, BrokerThatDoesNotVerifyIsRefusedBeforeAnythingIsSent) {
  const Refusal cases[] = {
      {"another CA", pki().otherServer, pki().otherServerKey, pki().ca},
      {"another host", pki().wrongHost, pki().wrongHostKey, pki().ca},
      {"system store", pki().server, pki().serverKey, ""},
      {"unreadable CA file", pki().server, pki().serverKey, pki().dir / "missing.pem"},
  };
  for (const Refusal& tc : cases) {
    SCOPED_TRACE(tc.what);
    testsupport::AppTree tree;
    Broker b({.tls = mqtttest::TLSListener{.certFile = tc.certFile, .keyFile = tc.keyFile}});
    auto cfg = tlsConfig(b.TLSURL(), "refused");
    cfg.CAFile = tc.caFile;
    auto c = started(cfg);
    const std::string line = "[Reporter] MQTT服务器 refused 连接失败: ";
    ASSERT_TRUE(WaitUntil([&] { return tree.CountLog(line) > 0; }, kConnectBound)) << tree.Log();
    const std::string log = tree.Log();
    const std::string failure = log.substr(log.find(line), log.find('\n', log.find(line)) - log.find(line));
    EXPECT_TRUE(failure.ends_with("(TLS: the broker's certificate is checked against " +
                                  (tc.caFile.empty() ? "the system's CA store" : tc.caFile) +
                                  " and the host name of the address)!!"))
        << failure;
    EXPECT_EQ(c->Publish("t", 1, false, "report").Message(), "mqtt client not connected");
    c->Close();
    EXPECT_FALSE(connectReached(b, "refused")) << b.Log();
    EXPECT_EQ(log.find(kSecret), std::string::npos);
  }
}

// A plain TCP listener that keeps what the first connection sent within a bound.
std::string firstBytesSentTo(int listenFd) {
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return "";
  int fd = ::accept(listenFd, nullptr, nullptr);
  std::string got;
  char buf[4096];
  p = {fd, POLLIN, 0};
  // The client sends its first flight and waits for an answer that never comes.
  while (::poll(&p, 1, 2000) == 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(MQTTClientTLS, OnlyAHandshakeGoesOutBeforeTheBrokerIsVerified) {
  testsupport::AppTree tree;
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  auto c = started(tlsConfig("ssl://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "sniffed"));
  const std::string sent = firstBytesSentTo(lfd);
  c->Close();
  ::close(lfd);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], '\x16') << "a TLS handshake record";
  EXPECT_EQ(sent[1], '\x03');
  for (const std::string& clear : {kSecret, std::string("tls-user"), std::string("MQTT"), std::string("sniffed")}) {
    EXPECT_EQ(sent.find(clear), std::string::npos) << clear;
  }
}

TEST(MQTTClientTLS, ClientCertificateForABrokerThatRequiresOne) {
  testsupport::AppTree tree;
  Broker b({.tls = mqtttest::TLSListener{
                 .certFile = pki().server, .keyFile = pki().serverKey, .caFile = pki().ca, .requireCertificate = true}});

  auto without = started(tlsConfig(b.TLSURL(), "no-cert"));
  auto cfg = tlsConfig(b.TLSURL(), "with-cert");
  cfg.CertFile = pki().client;
  cfg.KeyFile = pki().clientKey;
  auto with = started(cfg);
  ASSERT_TRUE(WaitUntil([&] { return with->IsConnected(); }, kConnectBound)) << tree.Log() << b.Log();
  ASSERT_TRUE(WaitUntil([&] { return !with->Publish("t", 1, false, "report"); }));

  ASSERT_TRUE(WaitUntil([&] { return tree.CountLog("[Reporter] MQTT服务器 no-cert 连接失败: ") > 0; }, kConnectBound))
      << tree.Log();
  EXPECT_FALSE(without->IsConnected());
  EXPECT_FALSE(connectReached(b, "no-cert")) << b.Log();
}

TEST(MQTTClientTLS, TLSFilesThatCannotWorkFailTheClientsCreation) {
  const struct {
    std::string broker, ca, cert, key;
    core::Error want;
  } cases[] = {
      {"tcp://127.0.0.1:1883", "ca.pem", "", "", mqtt_reporter::ErrTLSNeedsTLSBroker},
      {"tcp://127.0.0.1:1883", "", "c.pem", "k.pem", mqtt_reporter::ErrTLSNeedsTLSBroker},
      {"mqtt://127.0.0.1:1883", "ca.pem", "", "", mqtt_reporter::ErrTLSNeedsTLSBroker},
      {"ssl://127.0.0.1:8883", "", "c.pem", "", mqtt_reporter::ErrClientCertIncomplete},
      {"mqtts://127.0.0.1:8883", "ca.pem", "", "k.pem", mqtt_reporter::ErrClientCertIncomplete},
      {"tcp://127.0.0.1:1883", "", "c.pem", "", mqtt_reporter::ErrClientCertIncomplete},
      {"ssl://127.0.0.1:8883", "ca.pem", "c.pem", "k.pem", {}},
      {"mqtts://127.0.0.1:8883", "", "", "", {}},
  };
  for (const auto& tc : cases) {
    ClientConfig cfg;
    cfg.Broker = tc.broker;
    cfg.CAFile = tc.ca;
    cfg.CertFile = tc.cert;
    cfg.KeyFile = tc.key;
    auto c = mqtt_reporter::NewClient(cfg);
    if (tc.want) {
      EXPECT_TRUE(!c && core::Is(c.error(), tc.want)) << tc.broker << " " << tc.ca << tc.cert << tc.key;
    } else {
      EXPECT_TRUE(c.ok()) << tc.broker << ": " << c.error().Message();
    }
  }
}

}  // namespace
