// A mosquitto broker on a free loopback port, for tests that need a real peer.
#pragma once

#include <memory>
#include <string>

#include "tests/support/support.h"

namespace mqtttest {

class Broker {
 public:
  // With a user, only that account may connect.
  explicit Broker(const std::string& user = "", const std::string& password = "");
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

 private:
  testsupport::TempDir dir_;
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

}  // namespace mqtttest
