#include "tests/app/mqtt_reporter/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <vector>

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
  if (port == 0) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs openssl with args in dir; throws when it fails.
void openssl(const testsupport::TempDir& dir, std::vector<std::string> args) {
  testsupport::Process::Options opt;
  opt.argv = {findProgram("openssl")};
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.cwd = dir.path();
  opt.stderrPath = dir / "openssl.log";
  testsupport::Process p(opt);
  if (p.Wait() != 0) throw std::runtime_error("openssl failed: " + testsupport::ReadFile(dir / "openssl.log"));
}

const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::string makeCA(const testsupport::TempDir& dir, const std::string& name) {
  std::vector<std::string> args = {"req", "-x509", "-days", "2", "-subj", "/CN=" + name + " test CA",
                                   "-keyout", name + ".key", "-out", name + ".pem"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  openssl(dir, args);
  return dir / (name + ".pem");
}

// A certificate for the names in san, signed by the CA called ca; sets cert and key to its files.
void makeCert(const testsupport::TempDir& dir, const std::string& ca, const std::string& name, const std::string& san,
              int serial, std::string& cert, std::string& key) {
  std::vector<std::string> req = {"req", "-new", "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr"};
  req.insert(req.end(), kNewKey.begin(), kNewKey.end());
  openssl(dir, req);
  testsupport::WriteFile(dir / (name + ".ext"), san.empty() ? "" : "subjectAltName=" + san + "\n");
  openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-set_serial",
                std::to_string(serial), "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"});
  cert = dir / (name + ".pem");
  key = dir / (name + ".key");
}

std::string baseConf(int port) {
  std::string conf = "persistence false\nlistener " + std::to_string(port) + " 127.0.0.1\n";
  // The default kinds of lines, and the subscriptions (see Subscriptions).
  for (const char* kind : {"error", "warning", "notice", "information", "subscribe"}) conf += std::string("log_type ") + kind + "\n";
  // Run as root, mosquitto would switch to its own user, which cannot read the temporary directory.
  if (const passwd* pw = ::getpwuid(::geteuid())) conf += std::string("user ") + pw->pw_name + "\n";
  return conf;
}

}  // namespace

PKI::PKI() {
  ca = makeCA(dir, "ca");
  otherCA = makeCA(dir, "other");
  const std::string here = "IP:127.0.0.1,DNS:localhost";
  makeCert(dir, "ca", "server", here, 1, server, serverKey);
  makeCert(dir, "other", "other-server", here, 2, otherServer, otherServerKey);
  makeCert(dir, "ca", "wrong-host", "DNS:other.example", 3, wrongHost, wrongHostKey);
  makeCert(dir, "ca", "client", "", 4, client, clientKey);
}

Broker::Broker(const BrokerConfig& config)
    : port_(testsupport::FreePort()), tlsPort_(config.tls ? testsupport::FreePort() : 0) {
  std::string conf = baseConf(port_);
  if (config.user.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    testsupport::Process::Options opt;
    opt.argv = {findProgram("mosquitto_passwd"), "-c", "-b", dir_ / "passwd", config.user, config.password};
    testsupport::Process mkpasswd(opt);
    if (mkpasswd.Wait() != 0) throw std::runtime_error("mosquitto_passwd failed");
    conf += "allow_anonymous false\npassword_file " + (dir_ / "passwd") + "\n";
  }
  if (config.maxPacketSize) conf += "max_packet_size " + std::to_string(config.maxPacketSize) + "\n";
  if (const auto& tls = config.tls) {
    conf += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncertfile " + tls->certFile + "\nkeyfile " +
            tls->keyFile + "\n";
    if (!tls->caFile.empty()) conf += "cafile " + tls->caFile + "\n";
    if (tls->requireCertificate) conf += "require_certificate true\n";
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
  // The kernel accepts once the port listens; the log line shows the main loop took a connection,
  // so a stop sent from now on is handled (one sent earlier was lost now and then).
  if (!testsupport::WaitUntil([&] {
        return accepts(port_) && accepts(tlsPort_) && Log().find("New connection from") != std::string::npos;
      })) {
    throw std::runtime_error("mosquitto did not start");
  }
}

std::string Broker::Log() const {
  return testsupport::Exists(dir_ / "mosquitto.log") ? testsupport::ReadFile(dir_ / "mosquitto.log") : "";
}

size_t Broker::Subscriptions(const std::string& topic) const {
  std::istringstream in(Log());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(" " + topic)) ++n;  // "<time>: <client> <qos> <topic>"
  }
  return n;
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
