/* Byte-wise recognizer of one JSON object or array on a stream: checks the grammar as the bytes
 * come and tells when the outermost value is closed. Holds no bytes, allocates nothing. */
#ifndef JSONSTREAM_H
#define JSONSTREAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JSONSTREAM_MAX_DEPTH 64

typedef enum {
  jsonstreamINPROG = 1, /* the value is not complete yet */
  jsonstreamDONE = 2,   /* this byte closed the outermost object or array */
  jsonstreamERR = -1,   /* the byte breaks the grammar */
  jsonstreamERRDEPTH = -2, /* nesting deeper than JSONSTREAM_MAX_DEPTH */
} jsonstream_result_t;

typedef struct {
  uint8_t stack[JSONSTREAM_MAX_DEPTH]; /* '{' or '[' per open level */
  int32_t depth;
  int32_t state;
  int32_t sub; /* position inside a literal, hex digits of a \u escape, number part */
} jsonstream_t;

void jsonstream_init(jsonstream_t* p);
void jsonstream_reset(jsonstream_t* p);
jsonstream_result_t jsonstream_parse(jsonstream_t* p, char c);

#ifdef __cplusplus
}
#endif

#endif
