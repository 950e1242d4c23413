/*
 * fusiondale.h - the television's component managers (Comas) and their
 * components, reached through the IFusionDale requestor.
 */
#ifndef TVLINK_FUSIONDALE_H
#define TVLINK_FUSIONDALE_H

#include <direct.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long ComaMethodID;
typedef unsigned long ComaNotificationID;

/* A listener: called with its context and the notification's data block,
 * which is valid only while the listener runs. */
typedef void (*ComaListenerFunc)(void *ctx, void *arg);

typedef struct _IFusionDale IFusionDale;
typedef struct _IComa IComa;
typedef struct _IComaComponent IComaComponent;

struct _IFusionDale {
    void *priv;
    DirectResult (*AddRef)(IFusionDale *thiz);
    DirectResult (*Release)(IFusionDale *thiz);
    DirectResult (*EnterComa)(IFusionDale *thiz, const char *name, IComa **ret_coma);
};

struct _IComa {
    void *priv;
    DirectResult (*AddRef)(IComa *thiz);
    DirectResult (*Release)(IComa *thiz);
    /* timeout in milliseconds, 0 = wait as long as it takes */
    DirectResult (*GetComponent)(IComa *thiz, const char *name, unsigned int timeout, IComaComponent **ret_component);
    /* The calling thread's parameter buffer, at least `bytes` large. It only
     * grows; when it grows its content is not kept. Local, nothing is sent. */
    DirectResult (*GetLocal)(IComa *thiz, unsigned int bytes, void **ret_ptr);
    /* Frees the calling thread's parameter buffer. */
    DirectResult (*FreeLocal)(IComa *thiz);
};

struct _IComaComponent {
    void *priv;
    DirectResult (*AddRef)(IComaComponent *thiz);
    DirectResult (*Release)(IComaComponent *thiz);
    /* arg is NULL or the calling thread's GetLocal buffer; the request carries
     * as many bytes as the latest GetLocal of the thread asked for, and the
     * reply's bytes (at most that many) are copied back over it. */
    DirectResult (*Call)(IComaComponent *thiz, ComaMethodID method, void *arg, int *ret_val);
    DirectResult (*Listen)(IComaComponent *thiz, ComaNotificationID notification, ComaListenerFunc func, void *ctx);
    /* DR_IDNOTFOUND without sending when no listener is held for the number. */
    DirectResult (*Unlisten)(IComaComponent *thiz, ComaNotificationID notification);
};

/* Reads FusionDale's configuration once per process; "--fd:" options are
 * removed from *argv by moving the later entries forward. */
TVLINK_API DirectResult FusionDaleInit(int *argc, char *(*argv[]));

TVLINK_API DirectResult FusionDaleCreate(IFusionDale **ret_interface);

/* Inside a listener: the length in bytes of the block `arg` it was handed;
 * 0 when `arg` is not the block being delivered on this thread.
 * Not part of FusionDale's own interface: the platform modules' listeners
 * call it so that they never read a notification's words past the block's
 * end, so kvclient.o leaves it, with FusionDale's names, for the linking
 * program to take from libtvlink. */
TVLINK_API unsigned int ComaNotificationSize(const void *arg);

#ifdef __cplusplus
}
#endif

#endif
