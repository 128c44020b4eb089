#include "rtu_linux_modules/ymodem/device.h"

#include <cstdlib>

extern "C" const char* ymodem_mcu_device(void) {
  const char* dev = std::getenv("ZELVO_MCU_DEVICE");
  return (dev && *dev) ? dev : "/dev/ttymxc2";
}
