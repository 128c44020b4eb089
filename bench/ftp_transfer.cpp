// Moves one file with the FTP transfer functions and prints the resident set size just before the
// transfer and its peak, in KiB.
// usage: ftp_transfer up HOST USER PASS LOCALFILE REMOTEDIR | down HOST USER PASS REMOTEPATH
// Run it through a symbolic link in a scratch directory: downloads land in its var directory.
#include <cstdio>
#include <fstream>
#include <string>

#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/utils/ftpclient/ftpclient.h"

namespace {

// A "Vm…:" figure of /proc/self/status in KiB (VmRSS now, VmHWM the peak).
long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "up" && argc == 7) || (mode == "down" && argc == 6))) {
    std::fprintf(stderr, "usage: %s up HOST USER PASS LOCALFILE REMOTEDIR | down HOST USER PASS REMOTEPATH\n", argv[0]);
    return 2;
  }
  auto dirs = baseapp::InitPath(argv[0]);
  if (!dirs) {
    std::fprintf(stderr, "%s\n", dirs.error().Message().c_str());
    return 1;
  }
  const long idle = statusKiB("VmRSS:");
  core::Error err;
  if (mode == "up") {
    std::lock_guard lk(ftpclient::Uploader);
    ftpclient::UploadDir = argv[6];
    err = ftpclient::UploadFileToFtp(nullptr, argv[5], argv[2], argv[3], argv[4], std::chrono::seconds(300)).error();
  } else {
    err = ftpclient::DownloadFileFromFtp(nullptr, argv[2], argv[3], argv[4], argv[5], dirs->var, std::chrono::seconds(300)).error();
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", idle, statusKiB("VmHWM:"));
  return 0;
}
