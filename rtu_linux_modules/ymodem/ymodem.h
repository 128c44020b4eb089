/* YMODEM sender (1024-byte blocks, CRC-16) to the MCU control board's boot loader. */
#ifndef YMODEM_YMODEM_H
#define YMODEM_YMODEM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of ymodem_send_file other than the file size. */
enum {
  YMODEM_ERR_HEADER = 0,        /* block 0 not accepted */
  YMODEM_ERR_NOFILE = -1,       /* the file does not exist */
  YMODEM_ERR_EMPTY = -2,        /* empty, or its size cannot be read */
  YMODEM_ERR_NOMEM = -3,        /* no memory for the contents */
  YMODEM_ERR_SHORTREAD = -4,    /* fewer bytes read than its size */
  YMODEM_ERR_OPEN = -5,         /* the serial port did not open */
  YMODEM_ERR_NOTREADY = -6,     /* the receiver never sent 'C' */
  YMODEM_ERR_BLOCK = -8,        /* a data block failed five times */
  YMODEM_ERR_CANCELLED = -9,    /* the receiver cancelled during the data */
  YMODEM_ERR_EOT = -10,         /* the end of file was not acknowledged */
  YMODEM_ERR_CLOSING = -11,     /* the closing block 0 was not acknowledged */
  YMODEM_ERR_ABORTED = -12,     /* the caller's abort hook ended the transfer */
};

/* Asked at least every 100 ms while the sender waits for the receiver; non-zero ends the transfer. */
typedef int (*ymodem_abort_hook)(void* user);

/* How long the sender waits for each answer of the receiver when nothing else is asked. */
#define YMODEM_ANSWER_TIMEOUT_MS 3000

/* A transfer's settings; a zeroed struct asks for the defaults. */
typedef struct {
  int answer_timeout_ms;     /* each wait for an answer; 0 or less: YMODEM_ANSWER_TIMEOUT_MS */
  ymodem_abort_hook aborted; /* may be null */
  void* user;                /* aborted's argument */
} ymodem_send_options;

/* Opens device (the MCU's serial device), sends the file at path and closes the device again.
   Blocks until done: the file size on success, else one of the codes above. One transfer at a time. */
int ymodem_send_file(const char* path, const char* device);

/* ymodem_send_file with the given settings (null: the defaults). A transfer that opts->aborted
   ends sends the receiver CAN CAN and gives YMODEM_ERR_ABORTED. */
int ymodem_send_file_with(const char* path, const char* device, const ymodem_send_options* opts);

#ifdef __cplusplus
}
#endif

#endif
