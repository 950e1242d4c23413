// plf_engine.h - the module frame, the call engine and the notification
// engine that the generated units of every platform module run on.
//
// A generated stub is one line: it packs its arguments into plf::Arg values
// and hands them with the method's constant layout (plf::Method) to
// plf::call. A generated listener hands its block to plf::notify_begin /
// plf::notify_end around the call of its handler. Nothing here is exported.
#pragma once

#include <platformapi.h>
#include <fusiondale.h>

#include <cstdint>
#include <type_traits>

namespace plf {

// Module state: the three handles, the global hook and the names used by
// Init. Plain module-level data; no locks (callers keep Init/Exit apart from
// other use of the module).
struct Module {
    IFusionDale *dale = nullptr;
    IComa *coma = nullptr;
    IComaComponent *component = nullptr;
    ClientHook *hook_global;
    const char *prefix;          // "[kvApi-client]"
    const char *coma_name;       // "IPC_kvApi"
    const char *component_name;  // "CPlatformApiKalvane"
};

enum class Kind : uint8_t { U8, U16, U32, U64, Rec, Char, Blk, Str, Arr };
enum class Dir : uint8_t { In, Out, InOut };
enum class Len : uint8_t { None, Value, Pointer };  // how an array's length is found

constexpr int kMaxParams = 16;
constexpr uint32_t kFreeLocalAbove = 4096;  // requests above this hand the buffer back

// One parameter's member in the request. The generator leaves out the
// fields that keep their defaults.
struct Member {
    uint16_t offset;            // byte offset in the request (0 is the reserved word)
    uint16_t n = 0;             // N of recN, char[N], blk[N]
    Kind kind;
    Dir dir;
    Len len = Len::None;        // arrays: where the length comes from
    uint8_t len_param = 0;      // arrays: 0-based index of the length parameter
    uint8_t len_scale = 1;      // arrays: bytes per unit of the length (arr[4*p3]: 4)
    bool required = false;      // a NULL pointer here makes the stub make no call
};

// One method's constant layout.
struct Method {
    int number;           // the number built into the stub, given to the hooks
    const int *constant;  // the exported constant, whose value goes to the component
    ClientHook *hook;     // the interface's hook
    uint16_t fixed;       // length of the fixed part = offset of the tail
    uint8_t count;        // number of parameters
    const Member *members;
};

// One notification.
struct Event {
    int number;
    uint8_t words;     // 32-bit words handed to the handler
    ClientHook *hook;  // the notification interface's hook
};

struct Subscription {
    const int *constant;  // the exported notification number
    ListenerStub stub;
};

// A stub argument: a scalar by value or a pointer.
union Arg {
    uint64_t v;
    const void *p;
};

template <typename T>
constexpr Arg arg(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return Arg{.p = value};
    else
        return Arg{.v = static_cast<uint64_t>(value)};
}

// What every method stub does. Pointer members carry, for a non-NULL string
// or array, the offset of its bytes in the request (the tail begins at 8 or
// later, so the value is never 0), and 0 for NULL. Returns the component's
// result, or 0 when no call was made or the call failed.
//
// Checked, in this order, each making no call and returning 0 with nothing
// read through args:
//   m.coma and m.component are non-NULL (the module is started)
//   every member marked `required` has a non-NULL args[i].p
//   the length pointer of an arr[*pK] is non-NULL; the request fits 0x7fffffff bytes
// Relied on without checking:
//   m.hook_global, method.hook, method.constant point at their variables (a hook may be NULL)
//   method.members and args hold method.count entries (either may be NULL when it is 0)
//   the members lie within method.fixed; len_param names an in or inout scalar
//   every inout scalar and every in or inout rec/blk is `required` (the generator marks them)
//   a NULL pointer that is not required is never dereferenced
// Dereferenced before the call: each non-NULL str (up to its zero), each
// arr[*pK] length, each inout scalar, the n bytes of each in or inout
// rec/blk, and the caller's length of each non-NULL in or inout arr.
// Written after the call, each through a non-NULL out or inout pointer: a
// scalar's width, a rec/blk's n bytes, at most n bytes of a char[n] (always
// terminated), an arr's caller's length.
int call(Module &m, const Method &method, const Arg *args);

// {module}_Init: FusionDaleInit, FusionDaleCreate, EnterComa, GetComponent,
// returning 0, or -1 to -4 for the one that failed (with its error line).
// Each handle is set only from a call that succeeded; what a failed Init
// took stays held until Exit.
//   m.prefix, m.coma_name, m.component_name are non-NULL (not checked)
//   the handles are NULL: an Init after an Init without Exit overwrites them (not checked)
//   argv may be NULL (then argc counts as 0)
int init(Module &m, int argc, char **argv);
// {module}_Exit: releases the component, the Coma and the framework, each
// only if held, and leaves each handle NULL.
void exit(Module &m);

// Calls *global and then *itf, each if set, read at the moment of its call.
//   global is non-NULL (not checked); itf may be NULL
void report(ClientHook *global, ClientHook *itf, int kind, int id, const void *data);

// Listener halves. notify_begin reads the event's words into `words` and
// reports kind 3; it returns false, having done nothing, when the block is
// shorter than the words (the notification is dropped). notify_end reports
// kind 4.
//   block may be NULL (dropped when the event has words)
//   words holds event.words entries; may be NULL when that is 0 (not checked)
bool notify_begin(const Module &m, const Event &event, const void *block, unsigned int *words);
void notify_end(const Module &m, const Event &event, const void *block);

// Subscription, results ignored; nothing without a component handle.
//   subs holds n entries (not checked)
void listen_all(const Module &m, const Subscription *subs, int n);
void unlisten_all(const Module &m, const Subscription *subs, int n);
// By number: only for 0 <= id < count (the module's count constant as it is
// now) and within the listener table.
//   table holds table_length entries; may be NULL when that is 0 (not checked)
void listen_one(const Module &m, int id, int count, const ListenerStub *table, int table_length);
void unlisten_one(const Module &m, int id, int count);

}  // namespace plf
