#include "tests/app/mqtt_reporter/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace mqtttest {

namespace {

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  throw std::runtime_error(name + " not found");
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Broker::Broker(const std::string& user, const std::string& password) : port_(testsupport::FreePort()) {
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\n";
  // Run as root, mosquitto would switch to its own user, which cannot read the temporary directory.
  if (const passwd* pw = ::getpwuid(::geteuid())) conf += std::string("user ") + pw->pw_name + "\n";
  if (user.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    testsupport::Process::Options opt;
    opt.argv = {findProgram("mosquitto_passwd"), "-c", "-b", dir_ / "passwd", user, password};
    testsupport::Process mkpasswd(opt);
    if (mkpasswd.Wait() != 0) throw std::runtime_error("mosquitto_passwd failed");
    conf += "allow_anonymous false\npassword_file " + (dir_ / "passwd") + "\n";
  }
  testsupport::WriteFile(dir_ / "mosquitto.conf", conf);
  Start();
}

Broker::~Broker() {
  Resume();
  Stop();
}

void Broker::Start() {
  testsupport::Process::Options opt;
  opt.argv = {findProgram("mosquitto"), "-c", dir_ / "mosquitto.conf"};
  opt.stderrPath = dir_ / "mosquitto.log";
  proc_ = std::make_unique<testsupport::Process>(opt);
  if (!testsupport::WaitUntil([&] { return accepts(port_); })) throw std::runtime_error("mosquitto did not start");
}

void Broker::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (proc_->Wait() < 0) {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  proc_.reset();
}

void Broker::Pause() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void Broker::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

}  // namespace mqtttest
