// Stores numbered reports into a backfill store as fast as it can and prints each number once its
// store call has returned, until it is killed. It goes on from the newest number the store holds.
// Usage: backfill_storm_helper <file> <cap>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/mqtt_reporter/backfill_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <file> <cap>\n", argv[0]);
    return 2;
  }
  mqtt_reporter::BackfillStore store(argv[1], std::strtoul(argv[2], nullptr, 10));
  if (auto err = store.Recover()) {
    std::fprintf(stderr, "recover: %s\n", err.Message().c_str());
    return 1;
  }
  auto stored = mqtt_reporter::ReadBackfill(argv[1], std::strtoul(argv[2], nullptr, 10));
  if (!stored) {
    std::fprintf(stderr, "read: %s\n", stored.error().Message().c_str());
    return 1;
  }
  long next = 0;
  if (!stored->reports.empty() && std::sscanf(std::string(stored->reports.back()).c_str(), R"({"n":%ld)", &next) == 1) {
    ++next;
  }
  const std::string pad(200, 'p');
  for (;; ++next) {
    const std::string report = R"({"n":)" + std::to_string(next) + R"(,"pad":")" + pad + R"("})";
    if (auto err = store.Append({&report, 1})) {
      std::fprintf(stderr, "append %ld: %s\n", next, err.Message().c_str());
      return 1;
    }
    std::printf("%ld\n", next);
    std::fflush(stdout);
  }
}
