// The local services' client: calls to a JSON-RPC server, each on a connection of its own as the
// program makes them, through the program's RPCClient and through cpp-httplib's client (the one it
// used before), alternating in blocks against the same server. Prints each side's median, 99th
// percentile and calls per second, and their ratios.
//   rpc_client PORT [CALLS per side, default 5000]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtu_linux_modules/utils/jsonrpc2/client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 100;

struct Side {
  std::vector<double> micros;
  int failures = 0;
  double seconds = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

template <typename Call>
void block(Side& side, Call&& call) {
  for (int i = 0; i < kBlock; ++i) {
    const auto t0 = Clock::now();
    if (!call()) ++side.failures;
    const std::chrono::duration<double, std::micro> took = Clock::now() - t0;
    side.micros.push_back(took.count());
    side.seconds += took.count() / 1e6;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [CALLS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int calls = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rpc";
  const std::string body = R"({"jsonrpc":"2.0","method":"ping","id":1})";

  Side ours, theirs;
  for (int done = 0; done < calls; done += kBlock) {
    block(ours, [&] {
      auto c = jsonrpc2::NewRPCClient(url);  // the program makes a client for every call
      return c && (*c)->Call(core::Background(), "ping").ok();
    });
    block(theirs, [&] {
      httplib::Client c("127.0.0.1", port);
      auto r = c.Post("/rpc", body, "application/json");
      return r && r->status == 200;
    });
  }

  auto row = [](const char* what, double a, double b) { std::printf("  %-14s %12.1f %12.1f %8.2f\n", what, a, b, a / b); };
  std::printf("  %-14s %12s %12s %8s\n", "", "RPCClient", "cpp-httplib", "ratio");
  row("p50 (us)", percentile(ours.micros, 0.5), percentile(theirs.micros, 0.5));
  row("p99 (us)", percentile(ours.micros, 0.99), percentile(theirs.micros, 0.99));
  row("calls/s", static_cast<double>(ours.micros.size()) / ours.seconds,
      static_cast<double>(theirs.micros.size()) / theirs.seconds);
  std::printf("  failures: %d and %d of %zu calls each\n", ours.failures, theirs.failures, ours.micros.size());
  return ours.failures + theirs.failures == 0 ? 0 : 1;
}
