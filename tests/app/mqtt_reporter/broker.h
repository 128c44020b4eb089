// A mosquitto broker on a free loopback port, for tests that need a real peer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/support.h"

namespace mqtttest {

// Certificates made with the openssl command in a temporary directory: two CAs and the PEM files
// they signed. Server certificates are for 127.0.0.1 and localhost unless said otherwise.
struct PKI {
  PKI();
  testsupport::TempDir dir;
  std::string ca, otherCA;                    // CA certificates
  std::string server, serverKey;              // signed by ca
  std::string otherServer, otherServerKey;    // signed by otherCA
  std::string wrongHost, wrongHostKey;        // signed by ca, for other.example only
  std::string client, clientKey;              // client certificate signed by ca
};

// A TLS listener of a broker, beside its plain one.
struct TLSListener {
  std::string certFile = {}, keyFile = {};
  std::string caFile = {};          // CA of the client certificates
  bool requireCertificate = false;  // clients must show a certificate from caFile
};

struct BrokerConfig {
  std::string user = {}, password = {};  // with a user, only that account may connect; else anyone
  std::optional<TLSListener> tls = {};   // on a port of its own, beside the plain listener
  size_t maxPacketSize = 0;              // a client that sends a bigger packet is dropped; 0: no limit
};

class Broker {
 public:
  explicit Broker(const BrokerConfig& config = {});
  ~Broker();

  // Starts the broker (again, on the same port) and waits until it accepts connections.
  void Start();
  // Ends the broker by its pid and waits for it.
  void Stop();
  // Freezes and thaws the broker: connections stay open but nothing is answered.
  void Pause();
  void Resume();

  int port() const { return port_; }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The TLS listener's address under scheme (ssl, mqtts) and host.
  std::string TLSURL(const std::string& scheme = "ssl", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(tlsPort_);
  }
  // What the broker logged so far (connections, TLS errors).
  std::string Log() const;
  // How many subscriptions to topic the broker has taken so far; one that is logged is in place for
  // every message the broker handles after it.
  size_t Subscriptions(const std::string& topic) const;

 private:
  testsupport::TempDir dir_;
  int port_;
  int tlsPort_ = 0;
  std::unique_ptr<testsupport::Process> proc_;
};

}  // namespace mqtttest
