// The peer of the HTTP benchmarks: a bare cpp-httplib server on the local API's address that
// answers every POST /rpc with the ping's answer, and stops on SIGTERM or SIGINT. An argument
// gives another port: after this server, whose sockets take port reuse, the program's own check
// for a second copy sees its port as taken until the closed connections' TIME_WAIT ends.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 7200;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  httplib::Server server;
  // Headers and body leave in two writes: without this, Nagle's algorithm holds the body back for
  // the client's delayed acknowledgement (about 40 ms per kept-alive request).
  server.set_tcp_nodelay(true);
  server.Post("/rpc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","result":"pong","id":1})", "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", port)) return 1;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}
