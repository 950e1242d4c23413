/*
 * kestrel.h - the key remote of libkestrel.
 *
 * Send_cmd and Send_str press keys on the television's remote-control input:
 * each call opens its own connection, sends the presses and closes it again.
 * The kvlibrc_ functions are the key-injection layer underneath; they hold the
 * one process-wide connection and send single input events through it.
 *
 * Every function here is for one caller at a time in a process.
 */
#ifndef KESTREL_H
#define KESTREL_H

#include <direct.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTREL_API __attribute__((visibility("default")))

/* Presses the named key count + 1 times (an activity name: one request,
 * whatever the count). Returns the result of kvlibrc_Exit. */
KESTREL_API DFBResult Send_cmd(const char *name, int count);

/* Types the text with the multi-tap method, one connection per character.
 * Returns 0 for an empty text, else the result of the last kvlibrc_Exit. */
KESTREL_API DFBResult Send_str(const char *text);

/* Opens the connection; argc and argv go to DiVineInit unchanged (may be NULL). */
KESTREL_API DFBResult kvlibrc_Init(int *argc, char *(*argv[]));

/* Releases the connection; 0 when none was open. */
KESTREL_API DFBResult kvlibrc_Exit(void);

/* One key press or key release of an RC-6 command code (0 to 255); the first
 * two arguments are not used. */
KESTREL_API void kvlibrc_KeyDown(int unused1, int unused2, unsigned int code);
KESTREL_API void kvlibrc_KeyUp(int unused1, int unused2, unsigned int code);

/* Starts (startStop 1) or stops (2) one of the television's activities; the
 * third argument is not used. */
KESTREL_API void kvlibrc_RequestActivity(unsigned int activity, int startStop, int unused);

#ifdef __cplusplus
}
#endif

#endif
