/* The system library's single log entry: every line goes to the application's logger. */
#ifndef DOZUD_SWLOG_H
#define DOZUD_SWLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SW_LOG_TRACE = 0,
  SW_LOG_DEBUG = 1,
  SW_LOG_INFO = 2,
  SW_LOG_WARN = 3,
  SW_LOG_ERROR = 4,
  SW_LOG_FATAL = 5,
};

/* Formats like printf (cut to 8191 characters) and hands the line to LogFromLib.
   Levels outside 0..5 log nothing. line is -1 where a position means nothing. */
void sw_log_writeWithLevel(int32_t level, const char* file, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* Where every line goes: provided by the application's logger (or a test's capture). */
void LogFromLib(const char* level, const char* file, int32_t line, const char* msg);
/* Whether a line of the level would be written (non-zero); asked first, so that a line whose
   level is off costs no formatting. Provided with LogFromLib. */
int32_t LogFromLibEnabled(const char* level);

#ifdef __cplusplus
}
#endif

/* Logs with the calling source file's name and line. */
#ifdef __FILE_NAME__
#define SW_LOG(level, ...) sw_log_writeWithLevel((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
#else
#define SW_LOG(level, ...) sw_log_writeWithLevel((level), __FILE__, __LINE__, __VA_ARGS__)
#endif

#endif
