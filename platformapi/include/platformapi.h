/*
 * platformapi.h - what the four platform client modules (kvApi, plfapiinfra,
 * plfapisrc, plfapiconn) have in common: the hook and listener types and the
 * export marker. Each module's own names are in {module}_client.h (functions)
 * and {module}_interface.h (number constants, counts, version string).
 *
 * Request layout note for component writers: a string or array travels in
 * the request's tail, and its 32-bit pointer member holds the byte offset of
 * its bytes within the request (never 0, since the tail begins at offset 8 or
 * later), or 0 when the caller passed NULL. The stubs copy an out array back
 * from that place whatever the reply leaves in the member.
 */
#ifndef PLATFORMAPI_H
#define PLATFORMAPI_H

#define PLFAPI_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Observer of a module's calls and notifications. kind: 1 before and 2 after
 * a method call (data: the request buffer), 3 before and 4 after a
 * notification's handler (data: the notification block), 5 when only the
 * default handler received a notification (data: NULL), 16 for
 * {module}_Hook_CallPosted (data: what the application passed). id: the
 * method or notification number, or the application's number for kind 16.
 * The data is valid only during the call. */
typedef void (*ClientHook)(int kind, int id, const void *data);

/* A notification listener, as the component manager calls it: an opaque
 * context and the notification's block of 32-bit words. */
typedef void (*ListenerStub)(void *ctx, void *block);

#ifdef __cplusplus
}
#endif

#endif
