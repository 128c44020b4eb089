#include "tests/support/support.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ZELVO_BUILD_DIR
#error "ZELVO_BUILD_DIR must be defined"
#endif

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelvo-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string SizeAndDigest(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr)) throw std::runtime_error("sha256 failed");
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 15];
  return std::to_string(bytes.size()) + " bytes, sha256 " + hex;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds bound) {
  static const double scale = [] {
    const char* v = std::getenv("ZELVO_TEST_TIME_SCALE");
    double f = v ? std::strtod(v, nullptr) : 1.0;
    return f > 0 ? f : 1.0;
  }();
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(bound.count()) * scale));
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound, std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + Scaled(bound);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

bool ProcessGone(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!Exists(stat)) return true;
  const std::string text = ReadFile(stat);
  const auto end = text.rfind(')');
  return end != std::string::npos && text.compare(end, 4, ") Z ") == 0;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

namespace {

// Without binfmt_misc, an emulated process cannot exec a program built for the target directly: such a
// program (an ELF file for the target's machine) is started as an argument of the emulator.
std::vector<std::string> throughEmulator(std::vector<std::string> argv) {
#ifdef ZELVO_EMULATOR
  unsigned char head[20] = {};
  std::ifstream in(argv.at(0), std::ios::binary);
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const bool elf = in && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  const unsigned machine = head[18] | head[19] << 8;  // e_machine, little-endian on both targets
  if (elf && machine == ZELVO_TARGET_MACHINE) argv.insert(argv.begin(), ZELVO_EMULATOR);
#endif
  return argv;
}

}  // namespace

Process::Process(const Options& opt) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    bool drop = opt.env.count(key) > 0;
    for (const auto& u : opt.unsetEnv) drop = drop || u == key;
    if (!drop) envStore.push_back(kv);
  }
  for (const auto& [k, v] : opt.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = throughEmulator(opt.argv);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test that crashes must not leave a peer holding the fixed ports for the tests after it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    auto redirect = [](const std::string& path, int fd) {
      int f = ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (f >= 0) {
        ::dup2(f, fd);
        ::close(f);
      }
    };
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    redirect(opt.stdoutPath, 1);
    redirect(opt.stderrPath, 2);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

bool Process::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds bound) {
  WaitUntil([&] { return !Running(); }, bound, std::chrono::milliseconds(5));
  return reaped_ ? status_ : -1;
}

void Process::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::string BuildPath(const std::string& rel) { return std::string(ZELVO_BUILD_DIR) + "/" + rel; }

std::string SourcePath(const std::string& rel) { return std::string(ZELVO_SOURCE_DIR) + "/" + rel; }

}  // namespace testsupport
