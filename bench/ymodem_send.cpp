// Sends one file with the YMODEM sender to ZELVO_MCU_DEVICE and prints the result (the file size
// on success). The library's log lines go to stderr when YMODEM_SEND_LOG is set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rtu_linux_modules/ymodem/bridge.h"

extern "C" int32_t LogFromLibEnabled(const char*) { return std::getenv("YMODEM_SEND_LOG") ? 1 : 0; }

extern "C" void LogFromLib(const char* level, const char* file, int32_t line, const char* msg) {
  if (std::getenv("YMODEM_SEND_LOG")) std::fprintf(stderr, "[%s] %s:%d %s\n", level, file, line, msg);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const char* device = std::getenv("ZELVO_MCU_DEVICE");
  const int result = ymodem::Send_file(argv[1], device && *device ? device : "/dev/ttymxc2");
  std::printf("%d\n", result);
  return result > 0 ? 0 : 1;
}
