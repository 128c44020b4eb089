// A message as the broker delivered it.
#pragma once

#include <string>

namespace mqtt_reporter {

struct Message {
  std::string Payload;
  std::string Topic;
  bool Retained = false;
};

}  // namespace mqtt_reporter
