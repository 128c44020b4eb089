/* The serial device of the MCU control board. */
#ifndef YMODEM_DEVICE_H
#define YMODEM_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* ZELVO_MCU_DEVICE when set and not empty (simulation, tests, benchmarks), else "/dev/ttymxc2". */
const char* ymodem_mcu_device(void);

#ifdef __cplusplus
}
#endif

#endif
