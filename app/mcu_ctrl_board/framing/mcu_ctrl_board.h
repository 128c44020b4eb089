/* The MCU link's stream framing: cuts the board's byte stream into JSON and TEXT messages on the
 * serial receive thread, hands them to the board module's handlers and writes their replies back. */
#ifndef MCU_CTRL_BOARD_FRAMING_H
#define MCU_CTRL_BOARD_FRAMING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The reply that hands the line over to the MCU firmware upgrade: the receive thread ends. */
#define MCU_START_UPGRADE_REPLY "__START_MCU_UPGRADE__"

/* A message handler, called on the receive thread with one complete message. The reply is a
 * malloc'd text that the framing sends and frees; null means no reply. */
typedef char* (*mcu_message_handler_t)(void* user, const char* text);

/* Called on the receive thread on every turn of its loop, the idle ones included (at least once a
 * second), so that a watchdog can tell a stuck thread from a quiet line. */
typedef void (*mcu_progress_t)(void* user);

/* The board module's handlers of JSON and TEXT messages, its progress callback (any may be null),
 * and the value they are given. */
typedef struct {
  mcu_message_handler_t json;
  mcu_message_handler_t text;
  void* user;
  mcu_progress_t progress;
} mcu_handlers_t;

/* Opens the board's device (the program's setting, normally /dev/ttymxc2) with the handlers its
 * messages go to. 0 when the link is open, -1 on failure (logged). */
int32_t MCU_ComInit(const mcu_handlers_t* handlers, const char* device);
/* Closes the link (after the send under way, which the driver bounds, and waiting up to 3000 ms
 * for the receive thread) and clears all framing state. Safe from any thread but the receive one. */
int32_t MCU_ComExit(void);
/* size on success; -1 without a link or data; -2 when the write failed or was short. */
int32_t MCU_SendRaw(const char* data, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
