// Connects one client with a will and waits to be killed.
// Usage: mqtt_will_helper <broker> <offline topic> <will payload>
#include <unistd.h>

#include <cstdio>

#include "app/mqtt_reporter/client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <broker> <offline topic> <will payload>\n", argv[0]);
    return 2;
  }
  mqtt_reporter::ClientConfig cfg;
  cfg.Broker = argv[1];
  cfg.BrokerName = "will-helper";
  cfg.ClientID = "will-helper";
  cfg.Qos = 1;
  cfg.Topics[mqtt_reporter::kTopicOffline] = argv[2];
  cfg.WillPayload = argv[3];
  auto c = mqtt_reporter::NewClient(cfg);
  if (!c) return 1;
  if ((*c)->Start() || (*c)->WaitConnected()) return 1;
  std::puts("connected");
  std::fflush(stdout);
  for (;;) ::pause();
}
