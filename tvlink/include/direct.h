/*
 * direct.h - result codes, the error printer and the message configuration
 * of the remoting stack (DirectFB 1.4 numbering and texts).
 */
#ifndef TVLINK_DIRECT_H
#define TVLINK_DIRECT_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVLINK_API __attribute__((visibility("default")))

typedef enum {
    DR_OK = 0,
    DR_FAILURE = 1,
    DR_INIT = 2,
    DR_BUG = 3,
    DR_DEAD = 4,
    DR_UNSUPPORTED = 5,
    DR_UNIMPLEMENTED = 6,
    DR_ACCESSDENIED = 7,
    DR_INVAREA = 8,
    DR_INVARG = 9,
    DR_NOLOCALMEMORY = 10,
    DR_NOSHAREDMEMORY = 11,
    DR_LOCKED = 12,
    DR_BUFFEREMPTY = 13,
    DR_FILENOTFOUND = 14,
    DR_IO = 15,
    DR_BUSY = 16,
    DR_NOIMPL = 17,
    DR_TIMEOUT = 18,
    DR_THIZNULL = 19,
    DR_IDNOTFOUND = 20,
    DR_DESTROYED = 21,
    DR_FUSION = 22,
    DR_BUFFERTOOLARGE = 23,
    DR_INTERRUPTED = 24,
    DR_NOCONTEXT = 25,
    DR_TEMPUNAVAIL = 26,
    DR_LIMITEXCEEDED = 27,
    DR_NOSUCHMETHOD = 28,
    DR_NOSUCHINSTANCE = 29,
    DR_ITEMNOTFOUND = 30,
    DR_VERSIONMISMATCH = 31,
    DR_EOF = 32,
    DR_SUSPENDED = 33,
    DR_INCOMPLETE = 34,
    DR_NOCORE = 35,

    /* DirectFB's own codes, in the block of 2048 that starts at this base.
     * They also make every 32-bit value a valid result (a peer sends any). */
    DFB__RESULT_OFFSET = 0x891A1000u,
    DFB_NOVIDEOMEMORY = 0x891A1001u,
    DFB_MISSINGFONT = 0x891A1002u,
    DFB_MISSINGIMAGE = 0x891A1003u,
    DFB_NOALLOCATION = 0x891A1004u
} DirectResult;

/* DirectFB's own names for the same numbers. */
typedef DirectResult DFBResult;
#define DFB_OK              DR_OK
#define DFB_FAILURE         DR_FAILURE
#define DFB_INIT            DR_INIT
#define DFB_BUG             DR_BUG
#define DFB_DEAD            DR_DEAD
#define DFB_UNSUPPORTED     DR_UNSUPPORTED
#define DFB_UNIMPLEMENTED   DR_UNIMPLEMENTED
#define DFB_ACCESSDENIED    DR_ACCESSDENIED
#define DFB_INVAREA         DR_INVAREA
#define DFB_INVARG          DR_INVARG
#define DFB_NOSYSTEMMEMORY  DR_NOLOCALMEMORY
#define DFB_NOSHAREDMEMORY  DR_NOSHAREDMEMORY
#define DFB_LOCKED          DR_LOCKED
#define DFB_BUFFEREMPTY     DR_BUFFEREMPTY
#define DFB_FILENOTFOUND    DR_FILENOTFOUND
#define DFB_IO              DR_IO
#define DFB_BUSY            DR_BUSY
#define DFB_NOIMPL          DR_NOIMPL
#define DFB_TIMEOUT         DR_TIMEOUT
#define DFB_THIZNULL        DR_THIZNULL
#define DFB_IDNOTFOUND      DR_IDNOTFOUND
#define DFB_DESTROYED       DR_DESTROYED
#define DFB_FUSION          DR_FUSION
#define DFB_BUFFERTOOLARGE  DR_BUFFERTOOLARGE
#define DFB_INTERRUPTED     DR_INTERRUPTED
#define DFB_NOCONTEXT       DR_NOCONTEXT
#define DFB_TEMPUNAVAIL     DR_TEMPUNAVAIL
#define DFB_LIMITEXCEEDED   DR_LIMITEXCEEDED
#define DFB_NOSUCHMETHOD    DR_NOSUCHMETHOD
#define DFB_NOSUCHINSTANCE  DR_NOSUCHINSTANCE
#define DFB_ITEMNOTFOUND    DR_ITEMNOTFOUND
#define DFB_VERSIONMISMATCH DR_VERSIONMISMATCH
#define DFB_EOF             DR_EOF
#define DFB_SUSPENDED       DR_SUSPENDED
#define DFB_INCOMPLETE      DR_INCOMPLETE
#define DFB_NOCORE          DR_NOCORE

/* Message kinds; a set bit in direct_config->quiet silences that kind. */
typedef enum {
    DMT_NONE = 0x00,
    DMT_BANNER = 0x01,
    DMT_INFO = 0x02,
    DMT_WARNING = 0x04,
    DMT_ERROR = 0x08,
    DMT_UNIMPLEMENTED = 0x10,
    DMT_ONCE = 0x20,
    DMT_ALL = 0x3F
} DirectMessageType;

typedef struct {
    /* The library's threads read it too (a connection's, and the handlers'
     * that print): the library reads and writes it with relaxed atomic
     * operations (__atomic_load_n, __atomic_store_n), and so does a program
     * that changes it while a connection's threads run. */
    DirectMessageType quiet;
} DirectConfig;

/* The process-wide message configuration (never NULL). */
extern TVLINK_API DirectConfig *direct_config;

/* "OK", "General failure!", ... ; "UNKNOWN RESULT CODE!" and the like otherwise. */
TVLINK_API const char *DirectResultString(DirectResult result);
TVLINK_API const char *DirectFBErrorString(DFBResult result);

/* "(#) DirectFBError [msg]: <description>\n" on the log; returns result. Never silenced. */
TVLINK_API DFBResult DirectFBError(const char *msg, DFBResult result);

/* "(!) " + formatted text + "    --> " + description + "\n" on the log,
 * unless DMT_ERROR is set in direct_config->quiet. */
TVLINK_API void direct_messages_derror(DirectResult result, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* "(!) " + formatted text, unless DMT_ERROR is quiet. */
TVLINK_API void direct_messages_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
