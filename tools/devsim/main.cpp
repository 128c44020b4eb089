// zelvo-devsim: the RTU's local device services on loopback, for the demo, tests and benchmarks.
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtu_linux_modules/baseapp/args.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"
#include "rtu_linux_modules/utils/jsonrpc2/server.h"
#include "tools/devsim/options.h"
#include "tools/devsim/services.h"

namespace {

constexpr const char* kProgram = "zelvo-devsim";

// Log lines of the RPC servers, on stderr.
class StderrLogger : public applog::Logger {
 public:
  explicit StderrLogger(applog::Level level) : level_(level) {}
  bool Enabled(applog::Level l) const override { return l <= level_; }
  void Write(applog::Level l, const std::source_location&, std::string_view msg) override {
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "%s: [%s] %.*s\n", kProgram, std::string(applog::LevelString(l)).c_str(),
                 static_cast<int>(msg.size()), msg.data());
  }

 private:
  const applog::Level level_;
  std::mutex mu_;
};

// One service serving on its port: the JSON-RPC server behind an HTTP server with its own thread.
class Running {
 public:
  static core::Result<std::unique_ptr<Running>> Start(const devsim::Service& svc, applog::Logger* log, int port) {
    std::unique_ptr<Running> r(new Running());
    r->rpc_ = jsonrpc2::NewRPCServer(svc.name, log).value();  // only a null logger fails
    if (auto err = r->rpc_->RegisterMethods(svc.methods)) return err;
    r->rpc_->Mount(r->http_, "/rpc");
    if (auto err = r->http_.Listen("127.0.0.1", port)) return err;
    r->thread_ = std::thread([raw = r.get()] { raw->http_.Serve(); });
    return r;
  }
  ~Running() {
    rpc_->Stop();
    http_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  Running() = default;
  std::unique_ptr<jsonrpc2::RPCServer> rpc_;
  jsonrpc2::HTTPServer http_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  devsim::Options opt;
  std::string err;
  switch (devsim::ParseOptions(kProgram, std::vector<std::string>(argv + 1, argv + argc), opt, err)) {
    case devsim::ParseOutcome::Help:
      std::fputs(err.c_str(), stdout);
      return 0;
    case devsim::ParseOutcome::Error:
      std::fputs(err.c_str(), stderr);
      return 2;
    case devsim::ParseOutcome::Ok: break;
  }

  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  StderrLogger log(opt.logLevel);
  std::vector<std::unique_ptr<Running>> running;
  for (const auto& svc : devsim::MakeServices(opt.settings)) {
    if (opt.down.count(svc.name)) {
      std::printf("%s: %s is down\n", kProgram, svc.name.c_str());
      continue;
    }
    const int port = opt.ports.at(svc.name);
    auto r = Running::Start(svc, &log, port);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", kProgram, r.error().Message().c_str());
      return 1;
    }
    std::printf("%s: %s on 127.0.0.1:%d\n", kProgram, svc.name.c_str(), port);
    running.push_back(std::move(*r));
  }
  std::printf("%s: ready\n", kProgram);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  running.clear();
  std::printf("%s: stopped by signal %d\n", kProgram, sig);
  return 0;
}
