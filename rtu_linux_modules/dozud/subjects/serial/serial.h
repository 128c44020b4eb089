/* Serial port driver: a tty in raw 8-bit mode with one receive thread per open port. The thread
   reads byte by byte into the port's receive buffer and calls the owner's data callback after
   every byte, and the idle callback while the line is quiet; both run on the receive thread. */
#ifndef DOZUD_SERIAL_H
#define DOZUD_SERIAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SerialPort SerialPort;

/* Called with the port and the user value given to serial_open. The result is the receive thread's
   next step: negative ends the thread, 0 goes on at once, a positive value is the pause in
   milliseconds before the line is looked at again (bytes arriving meanwhile end it early). */
typedef int32_t (*SerialCallback)(SerialPort* port, intptr_t user);

/* Bytes the receive buffer holds at most; the byte behind them is always 0. A full buffer drops its
   oldest byte for each new one in constant time, and logs the bytes dropped once per overflow run
   (a run ends when the owner clears the buffer, after a second of silence, or at close). */
#define SERIAL_RECV_BUFFER_MAX 65535

/* Opens path (raw, 8 data bits, 1 stop bit, exclusive advisory lock) at one of the rates 0, 50, 75,
   110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
   with parity "odd", "even" (any case) or none for anything else, and starts the receive thread.
   Null on any failure, with nothing left open and errno telling why. Either callback may be null. */
SerialPort* serial_open(const char* path, int32_t baud, const char* parity, SerialCallback onData,
                        SerialCallback onIdle, intptr_t user);
/* The reason for a failed serial_open's errno in words: strerror's, or plainer ones where the
   system's would mislead ("not a terminal" rather than "Inappropriate ioctl for device"). */
const char* serial_open_strerror(int err);
/* Stops the receive thread (waiting up to waitMs, then cancelling it), gives the bytes still queued
   for the line up to SERIAL_SEND_STALL_MS to go out, puts the device's settings back, closes it and
   frees the port. */
void serial_close(SerialPort* port, int32_t waitMs);
/* A send fails once the line has taken no byte for this long (the other side stopped reading). */
#define SERIAL_SEND_STALL_MS 1000

/* Writes all the bytes, waiting for room in the line at most SERIAL_SEND_STALL_MS at a time:
   length, or -1 with errno set (ETIMEDOUT for a stalled line), the failure logged. Nothing else may
   free the port while a send is under way: the owner keeps serial_close away until it returns. */
int32_t serial_send_data(SerialPort* port, const void* data, int32_t length);
/* The receive buffer and its count: meant for the callbacks, on the receive thread. */
char* serial_get_recv_buffer(SerialPort* port);
int32_t serial_get_recv_buffer_bytes(SerialPort* port);
void serial_clear_recv_buffer(SerialPort* port);
/* Drops the first n bytes (n <= 0: nothing; n >= count: everything). */
void serial_clear_recv_buffer_head(SerialPort* port, int32_t n);
/* "[<path>:<baud>(<odd|even|no> parity)]", or null. */
const char* serial_get_log_prefix(SerialPort* port);
/* Logs the buffered bytes in hex at the given level. */
void serial_printf_recv_buffer(SerialPort* port, int32_t level);
int32_t serial_recvThrd_isAlive(SerialPort* port);
void serial_recvThrd_pause(SerialPort* port);
void serial_recvThrd_resume(SerialPort* port);

#ifdef __cplusplus
}
#endif

#endif
