/*
 * divine.h - input injection into the television (the IDiVine requestor).
 */
#ifndef TVLINK_DIVINE_H
#define TVLINK_DIVINE_H

#include <sys/time.h>

#include <direct.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { DFEC_NONE = 0x00, DFEC_INPUT = 0x01 } DFBEventClass;

typedef enum {
    DIET_UNKNOWN = 0,
    DIET_KEYPRESS = 1,
    DIET_KEYRELEASE = 2,
    DIET_BUTTONPRESS = 3,
    DIET_BUTTONRELEASE = 4,
    DIET_AXISMOTION = 5
} DFBInputEventType;

typedef enum {
    DIEF_NONE = 0x000,
    DIEF_TIMESTAMP = 0x001,
    DIEF_AXISABS = 0x002,
    DIEF_AXISREL = 0x004,
    DIEF_KEYCODE = 0x008,
    DIEF_KEYID = 0x010,
    DIEF_KEYSYMBOL = 0x020,
    DIEF_MODIFIERS = 0x040,
    DIEF_LOCKS = 0x080,
    DIEF_BUTTONS = 0x100,
    DIEF_GLOBAL = 0x200,
    DIEF_REPEAT = 0x400,
    DIEF_FOLLOW = 0x800,
    DIEF_MIN = 0x1000,
    DIEF_MAX = 0x2000
} DFBInputEventFlags;

typedef unsigned int DFBInputDeviceKeySymbol;
typedef unsigned int DFBInputDeviceKeyIdentifier;

/*
 * The input event in host layout. On the wire it always travels as the
 * 72-byte image of the television's 32-bit layout (18 little-endian words),
 * encoded field by field whatever this struct's size is here.
 */
typedef struct {
    DFBEventClass clazz;
    DFBInputEventType type;
    unsigned int device_id;
    DFBInputEventFlags flags;
    struct timeval timestamp;
    int key_code;
    DFBInputDeviceKeyIdentifier key_id;
    DFBInputDeviceKeySymbol key_symbol;
    unsigned int modifiers;
    unsigned int locks;
    int button;
    unsigned int buttons;
    int axis;
    int axisabs;
    int axisrel;
    int min;
    int max;
} DFBInputEvent;

#define DIVINE_EVENT_WIRE_SIZE 72

typedef struct _IDiVine IDiVine;
struct _IDiVine {
    void *priv;
    DirectResult (*AddRef)(IDiVine *thiz);
    DirectResult (*Release)(IDiVine *thiz);
    /* Sends the event and waits for the television's result. */
    DirectResult (*SendEvent)(IDiVine *thiz, const DFBInputEvent *event);
};

/* Reads DirectFB's configuration once per process; later calls return DR_OK. */
TVLINK_API DirectResult DiVineInit(int *argc, char *(*argv[]));

/* Connects to the television and stores a new interface only on DR_OK. */
TVLINK_API DirectResult DiVineCreate(IDiVine **ret_interface);

#ifdef __cplusplus
}
#endif

#endif
