// Peers of the reporter's tests: a listener on a broker (mosquitto_sub), a command sender
// (mosquitto_pub), a broker with extra settings, and servers.json entries.
#pragma once

#include <signal.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/mqtt_reporter/backfill_store.h"
#include "app/mqtt_reporter/reporter.h"
#include "tests/support/support.h"

namespace mqtttest {

struct Received {
  std::string topic;
  std::string payload;
};

// mosquitto_sub on "#" at qos 1, ready once the broker has confirmed the subscription.
// It reconnects and subscribes again by itself when the broker comes back.
class Listener {
 public:
  explicit Listener(int port) {
    testsupport::Process::Options o;
    // Line-buffered, so that every line is in the file as soon as it is printed.
    o.argv = {"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-d", "-v", "-q", "1", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "#"};
    o.stdoutPath = dir_ / "out";
    proc_ = std::make_unique<testsupport::Process>(o);
    testsupport::WaitUntil([&] { return Ready() || !proc_->Running(); });
    if (!Ready()) throw std::runtime_error("mosquitto_sub did not subscribe");
  }
  ~Listener() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  // Subscribed since the last (re)connection.
  bool Ready() const {
    std::string out = raw();
    size_t connack = out.rfind("received CONNACK");
    return connack != std::string::npos && out.find("received SUBACK", connack) != std::string::npos;
  }
  // Messages in arrival order; the debug lines of the tool are left out.
  std::vector<Received> Messages() const {
    std::vector<Received> out;
    std::istringstream in(raw());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Client ", 0) == 0 || line.rfind("Subscribed ", 0) == 0) continue;
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      out.push_back({line.substr(0, sp), line.substr(sp + 1)});
    }
    return out;
  }
  std::vector<std::string> On(const std::string& topic) const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (m.topic == topic) out.push_back(m.payload);
    }
    return out;
  }

 private:
  std::string raw() const { return testsupport::Exists(dir_ / "out") ? testsupport::ReadFile(dir_ / "out") : ""; }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
};

// Sends one message with mosquitto_pub and waits for it to be delivered to the broker.
inline void PublishTo(int port, const std::string& topic, const std::string& payload, bool retained = false) {
  testsupport::Process::Options o;
  o.argv = {"/usr/bin/mosquitto_pub", "-q", "1", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-m", payload};
  if (retained) o.argv.push_back("-r");
  testsupport::Process p(o);
  if (p.Wait() != 0) throw std::runtime_error("mosquitto_pub failed");
}

struct ServerEntry {
  std::string name;
  bool enable = true;
  bool dataBackfill = false;
  int port = 0;  // of the broker on 127.0.0.1
  int qos = 1;
  std::string prefix;  // topics "<prefix>/pub/${id}", "<prefix>/sub/${id}", "<prefix>/offline/${id}"
  std::string replay{};  // the "replay" member's JSON; empty: none
  std::string reconnect{};  // the "reconnect" member's JSON; empty: none
};

// servers.json with the given MQTT servers, in order, and the image and upgrade servers given as
// JSON arrays.
inline std::string ServersJSON(const std::vector<ServerEntry>& servers, const std::string& imagServers = "[]",
                               const std::string& upgrServers = "[]") {
  std::string out = R"({"mqttServers":[)";
  for (size_t i = 0; i < servers.size(); ++i) {
    const ServerEntry& s = servers[i];
    if (i) out += ',';
    out += R"({"enable":)" + std::string(s.enable ? "true" : "false") + R"(,"name":")" + s.name +
           R"(","protocol":"zelvo-private","dataBackfill":)" + (s.dataBackfill ? "true" : "false") +
           R"(,"brokerAddress":"tcp://127.0.0.1:)" + std::to_string(s.port) + R"(","qos":)" + std::to_string(s.qos) +
           R"(,"topics":{"pub":")" + s.prefix + R"(/pub/${id}","sub":")" + s.prefix + R"(/sub/${id}","offline":")" +
           s.prefix + R"(/offline/${id}"})" + (s.replay.empty() ? "" : R"(,"replay":)" + s.replay) +
           (s.reconnect.empty() ? "" : R"(,"reconnect":)" + s.reconnect) + "}";
  }
  return out + R"(],"imagServers":)" + imagServers + R"(,"upgrServers":)" + upgrServers + "}";
}

// What the backfill store at file holds (the file and its journal) as one compact JSON array;
// "<missing>" when neither exists.
inline std::string StoredBackfill(const std::string& file) {
  auto c = mqtt_reporter::ReadBackfill(file, mqtt_reporter::kMaxBackfillReports);
  if (!c) return "<error: " + c.error().Message() + ">";
  if (!c->exists) return "<missing>";
  std::string out = "[";
  for (size_t i = 0; i < c->reports.size(); ++i) out += (i ? "," : "") + std::string(c->reports[i]);
  return out + "]";
}

}  // namespace mqtttest
