// MQTT topic filters ("+" one level, "#" the rest).
#pragma once

#include <string_view>

namespace mqtt_reporter {

// True when topic matches filter; wildcards at the first level never match a "$" topic.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mqtt_reporter
