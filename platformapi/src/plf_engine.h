// plf_engine.h - the module frame, the call engine and the notification
// engine that the generated units of every platform module run on.
//
// A generated stub is one line: it packs its arguments into plf::Arg values
// and hands them with the method's constant layout (plf::Method) to
// plf::call. A generated listener hands its block and a function that calls
// its handler to plf::notify. Nothing here is exported.
//
// No exception leaves any of these functions: what the connection layer,
// a hook or a handler throws stops in the engine (see guard below), is told
// in one error line, and ends the call as a failure of that step would.
#pragma once

#include <platformapi.h>
#include <direct.h>
#include <fusiondale.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

namespace plf {

// A hook variable ({module}_hookGlobal, {module}_hook_{itf}). A program may
// register, change or clear a hook on any thread while its modules run and
// notifications arrive on the connection's threads, so each is atomic and
// takes no lock: set_hook stores it (sequentially consistent: the store is
// done for every thread before the registration returns, so a notification
// handed to its listener after that reports to the new hook), report loads
// it (acquire, so that a hook sees what the program wrote before registering
// it). A report calls either the hook before a registration or the one after.
using Hook = std::atomic<ClientHook>;
static_assert(Hook::is_always_lock_free && sizeof(Hook) == sizeof(ClientHook));

inline void set_hook(Hook &hook, ClientHook value) noexcept
{
    hook.store(value, std::memory_order_seq_cst);
}

// Whether DMT_ERROR is silenced. The library's threads print as well, so
// direct_config->quiet is read and written with relaxed atomic operations
// everywhere, as tvlink does.
inline bool errors_quiet() noexcept
{
    return (__atomic_load_n(&direct_config->quiet, __ATOMIC_RELAXED) & DMT_ERROR) != 0;
}

// Module state: the three handles, the global hook and the names used by
// Init.
//
// The handles are written by Init and Exit and read by every stub and
// subscription, on whatever thread the program calls them (a handler's
// included). Each is atomic: Init stores a handle (release) once the call
// that made it has returned (NULL when it failed), Exit takes it out
// (exchange) before releasing it, and a stub or a subscription loads it
// (acquire) once, so it sees NULL or a whole, fully made handle, and two
// Exits at once release each handle once. What a handle points at is not
// kept alive by this: a program ends the module's calls on other threads
// (its handlers' included) before it calls Exit, since a call under way
// would use a component that Exit has released.
//
// The names are set where the module is defined and never written.
struct Module {
    std::atomic<IFusionDale *> dale = nullptr;
    std::atomic<IComa *> coma = nullptr;
    std::atomic<IComaComponent *> component = nullptr;
    const Hook *const hook_global;
    const char *const prefix;          // "[kvApi-client]"
    const char *const coma_name;       // "IPC_kvApi"
    const char *const component_name;  // "CPlatformApiKalvane"
};

enum class Kind : uint8_t { U8, U16, U32, U64, Rec, Char, Blk, Str, Arr };
enum class Dir : uint8_t { In, Out, InOut };
enum class Len : uint8_t { None, Value, Pointer };  // how an array's length is found

constexpr int kMaxParams = 16;
constexpr int kMaxWords = 5;  // words of a notification handed to its handler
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
    const Hook *hook;     // the interface's hook
    uint16_t fixed;       // length of the fixed part = offset of the tail
    uint8_t count;        // number of parameters
    const Member *members;
};

// One notification.
struct Event {
    int number;
    uint8_t words;     // 32-bit words handed to the handler
    const Hook *hook;  // the notification interface's hook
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
int call(Module &m, const Method &method, const Arg *args) noexcept;

// {module}_Init: FusionDaleInit, FusionDaleCreate, EnterComa, GetComponent,
// returning 0, or -1 to -4 for the one that failed (with its error line).
// Each handle is set only from a call that succeeded; what a failed Init
// took stays held until Exit.
//   m.prefix, m.coma_name, m.component_name are non-NULL (not checked)
//   the handles are NULL: an Init after an Init without Exit overwrites them (not checked)
//   argv may be NULL (then argc counts as 0)
int init(Module &m, int argc, char **argv) noexcept;
// {module}_Exit: releases the component, the Coma and the framework, each
// only if held, and leaves each handle NULL.
void exit(Module &m) noexcept;

// Calls m's global hook and then *itf, each if set, read at the moment of
// its call; a hook that throws is told in an error line, and the next one
// is still called.
//   itf may be NULL
void report(const Module &m, const Hook *itf, int kind, int id, const void *data) noexcept;

// A listener: reads the event's words from the block, reports kind 3, calls
// deliver(words, block), which calls the handler, and reports kind 4. When
// the block is shorter than the words the notification is dropped before
// any of that.
//   block may be NULL (dropped when the event has words); deliver is non-NULL (not checked)
using Deliver = void (*)(const unsigned int *words, void *block);
void notify(const Module &m, const Event &event, void *block, Deliver deliver) noexcept;

// Subscription, results ignored; nothing without a component handle.
//   subs holds n entries (not checked)
void listen_all(const Module &m, const Subscription *subs, int n) noexcept;
void unlisten_all(const Module &m, const Subscription *subs, int n) noexcept;
// By number: only for 0 <= id < count (the module's count constant as it is
// now) and within the listener table.
//   table holds table_length entries; may be NULL when that is 0 (not checked)
void listen_one(const Module &m, int id, int count, const ListenerStub *table, int table_length) noexcept;
void unlisten_one(const Module &m, int id, int count) noexcept;

// Runs f, a call into the connection layer or into the application, which
// returns a DirectResult or nothing. An exception thrown out of f stops here
// and stands for a result: DR_NOLOCALMEMORY for a failed allocation,
// DR_FAILURE for anything else. Otherwise f's result (DR_OK when it has none).
template <typename F>
DirectResult no_throw(F &&f, bool *threw = nullptr) noexcept
{
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            f();
            return DR_OK;
        } else {
            return f();
        }
    } catch (const std::bad_alloc &) {
        if (threw)
            *threw = true;
        return DR_NOLOCALMEMORY;
    } catch (...) {
        if (threw)
            *threw = true;
        return DR_FAILURE;
    }
}

// no_throw, for a step whose result is not otherwise told: when f throws,
// one error line, `format` with the module's prefix as its first argument.
template <typename F, typename... Args>
DirectResult guard(const Module &m, F &&f, const char *format, Args... args) noexcept
{
    bool threw = false;
    const DirectResult ret = no_throw(f, &threw);
    if (threw && !errors_quiet())
        direct_messages_derror(ret, format, m.prefix, args...);
    return ret;
}

}  // namespace plf
