// Round trips of JSON-RPC "echo" requests over a broker, one after another.
//   mqtt_echo respond PORT SUB PUB   a minimal responder: every payload on SUB republished on PUB
//   mqtt_echo ask PORT SUB PUB N     sends N requests to SUB, waits for each answer on PUB and prints
//                                    "p50_us p99_us"
#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<mqtt::async_client> connect(const std::string& port, const std::string& id) {
  auto c = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + port, id, mqtt::create_options(MQTTVERSION_3_1_1));
  c->connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
  return c;
}

int respond(const std::string& port, const std::string& sub, const std::string& pub) {
  auto c = connect(port, "bench-responder");
  c->set_message_callback([&](mqtt::const_message_ptr m) { c->publish(pub, m->get_payload(), 1, false); });
  c->subscribe(sub, 1)->wait();
  std::puts("ready");
  std::fflush(stdout);
  std::getchar();  // until the script closes our input
  return 0;
}

int ask(const std::string& port, const std::string& sub, const std::string& pub, int n) {
  auto c = connect(port, "bench-asker");
  std::mutex mu;
  std::condition_variable cv;
  std::string last;
  c->set_message_callback([&](mqtt::const_message_ptr m) {
    std::lock_guard lk(mu);
    last = m->to_string();
    cv.notify_one();
  });
  c->subscribe(pub, 1)->wait();
  std::vector<double> us;
  for (int i = 1; i <= n; ++i) {
    const std::string id = std::to_string(i);
    const std::string req = R"({"jsonrpc":"2.0","method":"echo","params":[)" + id + R"(],"id":)" + id + "}";
    const auto t0 = Clock::now();
    c->publish(sub, req, 1, false);
    std::unique_lock lk(mu);
    // Answers carry the request's id; the responder's copy is the request itself.
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return last.find(R"("id":)" + id + "}") != std::string::npos; })) {
      std::fprintf(stderr, "no answer to request %d\n", i);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%.0f %.0f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "respond" && argc == 5) return respond(argv[2], argv[3], argv[4]);
  if (mode == "ask" && argc == 6) return ask(argv[2], argv[3], argv[4], std::stoi(argv[5]));
  std::fprintf(stderr, "usage: %s respond PORT SUB PUB | ask PORT SUB PUB N\n", argv[0]);
  return 2;
}
