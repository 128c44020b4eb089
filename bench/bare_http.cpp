// The peer of the start and stop benchmark: a bare cpp-httplib server on the local API's address
// that answers every POST /rpc with the ping's answer, and stops on SIGTERM or SIGINT.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  httplib::Server server;
  server.Post("/rpc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","result":"pong","id":1})", "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", 7200)) return 1;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}
