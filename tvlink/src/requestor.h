// requestor.h - what the DiVine and FusionDale requestors share: an object of
// the television reached over one connection, with a local reference count.
#pragma once

#include <direct.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "config.h"
#include "connection.h"
#include "guard.h"

namespace tvlink {

// Method numbers every remote interface has.
constexpr uint32_t kMethodAddRef = 1;
constexpr uint32_t kMethodRelease = 2;

struct RemoteObject {
    Connection *conn = nullptr;  // one connection reference per object
    uint32_t instance = 0;       // in the television's numbering
    std::atomic<int> refs{1};
};

// The interface's implementation behind its `priv`, or NULL.
template <class Impl, class Iface>
Impl *impl_of(Iface *thiz)
{
    return thiz ? static_cast<Impl *>(thiz->priv) : nullptr;
}

// An interface method that keeps exceptions inside: Guarded<kName, Fn>::call
// has Fn's signature and runs it through guarded(kName, ...).
template <const char *Where, auto Fn>
struct Guarded;
template <const char *Where, class... Args, DirectResult (*Fn)(Args...)>
struct Guarded<Where, Fn> {
    static DirectResult call(Args... args) noexcept
    {
        return guarded(Where, [&] { return Fn(args...); });
    }
};

// Sends a super or a request flagged kRespond and takes the new instance of
// its answer: DR_OK only with a usable instance in *instance.
DirectResult create_remote(Connection *conn, tvwire::Builder &msg, uint32_t *instance);

// Connects to the configured television (sharing the connection) and asks
// for the super interface `name`: on DR_OK *conn holds one reference for the
// new object and *instance names it. `initialised` false: `init` was not
// called yet, DR_INIT with an error line naming `create` and `init`.
struct SuperRequest {
    bool initialised;
    const char *create, *init;
    RemoteTarget remote;
    const char *name;
};
DirectResult open_super(const SuperRequest &req, Connection **conn, uint32_t *instance);

template <class Impl, class Iface>
DirectResult add_ref(Iface *thiz)
{
    Impl *o = impl_of<Impl>(thiz);
    if (!o)
        return DR_THIZNULL;
    o->refs.fetch_add(1, std::memory_order_relaxed);
    return DR_OK;
}

// Drops one reference; the last one tells the television when `kTell` (a
// request that asks for no answer), frees the object and drops its
// connection reference. The object goes even when the television cannot be
// told (it then keeps its object until the connection ends).
template <class Impl, class Iface, bool kTell>
DirectResult release(Iface *thiz) noexcept
{
    Impl *o = impl_of<Impl>(thiz);
    if (!o)
        return DR_THIZNULL;
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Connection *conn = o->conn;
        if (kTell) {
            guarded("Voodoo/Requestor: Release", [&] {
                auto msg = tvwire::Builder::request(o->instance, kMethodRelease, 0);
                return conn->post(msg);
            });
        }
        delete o;
        conn->release();
    }
    return DR_OK;
}

}  // namespace tvlink
