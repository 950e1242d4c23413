// requestor.h - what the DiVine and FusionDale requestors share: an object of
// the television reached over one connection, with a local reference count.
#pragma once

#include <direct.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "connection.h"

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

// Sends a super or a request flagged kRespond and takes the new instance of
// its answer: DR_OK only with a usable instance in *instance.
DirectResult create_remote(Connection *conn, tvwire::Builder &msg, uint32_t *instance);

// Drops one local reference; true when it was the last one.
inline bool drop_ref(RemoteObject &o)
{
    return o.refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace tvlink
