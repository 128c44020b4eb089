// Stores N missed reports of ~578 bytes into a full backfill store (1000 reports) and prints what
// one stored report cost: CPU in ms, bytes handed to write calls (wchar) and bytes the page cache
// sent towards the disk (write_bytes), both from /proc/self/io, and the report's size.
// usage: store_cost journal|rewrite DIR N
//   journal: the store as the program keeps it (a synced journal line, folded now and then)
//   rewrite: the previous way, the whole file loaded, rewritten and synced per report
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/mqtt_reporter/backfill_store.h"
#include "app/utils/jsonlist.h"

namespace {

constexpr size_t kCap = 1000;
constexpr size_t kReportSize = 578;

// A data report of the board, padded to kReportSize bytes.
std::string report(long n) {
  std::string r = R"({"dtype":"3","rcnt":)" + std::to_string(n) + R"(,"temp":"25.1","hum":"61","pad":")";
  r.append(kReportSize - r.size() - 2, 'x');
  return r + "\"}";
}

struct Usage {
  double cpuMs;
  long long wchar, writeBytes;
};

Usage usage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  Usage u{(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3, 0, 0};
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long v = 0;
    io >> v;
    if (key == "wchar:") u.wchar = v;
    if (key == "write_bytes:") u.writeBytes = v;
  }
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "journal" && mode != "rewrite") {
    std::fprintf(stderr, "usage: %s journal|rewrite DIR N\n", argv[0]);
    return 2;
  }
  const std::string file = std::string(argv[2]) + "/backfill.json";
  const long n = std::atol(argv[3]);
  std::filesystem::create_directories(argv[2]);
  {
    std::ofstream full(file);
    full << '[';
    for (size_t i = 0; i < kCap; ++i) full << (i ? "," : "") << report(static_cast<long>(i));
    full << ']';
  }

  mqtt_reporter::BackfillStore store(file, kCap);
  const Usage before = usage();
  for (long i = 0; i < n; ++i) {
    const std::string r = report(static_cast<long>(kCap) + i);
    core::Error err = mode == "journal" ? store.Append({&r, 1})
                                        : utils::SaveJSONData(file, std::vector{utils::RawJSON(r)}, kCap);
    if (err) {
      std::fprintf(stderr, "store %ld: %s\n", i, err.Message().c_str());
      return 1;
    }
  }
  const Usage after = usage();

  // Both ways must end with the same store: the newest 1000, in order.
  auto c = mqtt_reporter::ReadBackfill(file, kCap);
  if (!c || c->reports.size() != kCap || c->reports.front() != report(n) ||
      c->reports.back() != report(static_cast<long>(kCap) + n - 1)) {
    std::fprintf(stderr, "%s: the store does not hold the newest %zu reports\n", mode.c_str(), kCap);
    return 1;
  }
  std::printf("%.4f %.0f %.0f %zu\n", (after.cpuMs - before.cpuMs) / n,
              static_cast<double>(after.wchar - before.wchar) / n,
              static_cast<double>(after.writeBytes - before.writeBytes) / n, kReportSize);
  return 0;
}
