/* The board module's message handlers, called on the receive thread with one complete message.
 * The reply is a malloc'd text that the framing sends and frees; null means no reply. */
#ifndef MCU_CTRL_BOARD_HANDLERS_C_H
#define MCU_CTRL_BOARD_HANDLERS_C_H

#ifdef __cplusplus
extern "C" {
#endif

char* handle_serial_json_info(const char* text);
char* handle_serial_text_info(const char* text);

#ifdef __cplusplus
}
#endif

#endif
