#include "app/mqtt_reporter/topic_match.h"

namespace mqtt_reporter {

namespace {

// The next level of s from pos; pos moves past its separator, or to npos after the last level.
std::string_view nextLevel(std::string_view s, size_t& pos) {
  size_t end = s.find('/', pos);
  std::string_view level = s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? std::string_view::npos : end + 1;
  return level;
}

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  size_t fp = 0, tp = 0;
  while (fp != std::string_view::npos) {
    std::string_view f = nextLevel(filter, fp);
    if (f == "#") return true;  // also matches the parent level itself ("a/#" and "a")
    if (tp == std::string_view::npos) return false;
    std::string_view t = nextLevel(topic, tp);
    if (f != "+" && f != t) return false;
  }
  return tp == std::string_view::npos;
}

}  // namespace mqtt_reporter
