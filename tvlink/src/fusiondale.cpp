// fusiondale.cpp - the IFusionDale, IComa and IComaComponent requestors.
#include <fusiondale.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "config.h"
#include "requestor.h"

namespace tvlink {
namespace {

using tvwire::BlockType;
using tvwire::Builder;

// IFusionDale
constexpr uint32_t kMethodEnterComa = 5;
// IComa
constexpr uint32_t kMethodGetComponent = 4;
// IComaComponent
constexpr uint32_t kMethodCall = 5;
// Method numbers of the remote IComaComponent used by Listen and Unlisten.
constexpr uint32_t kMethodListen = 8;
constexpr uint32_t kMethodUnlisten = 10;

// Set only after FusionDaleInit succeeds, and passed to open_super by FusionDaleCreate together
// with the text "FusionDaleInit()".
std::atomic<bool> g_initialised{false};

// The names in the error line of a method that could not finish.
constexpr char kCallName[] = "IComaComponent::Call";
// Each name is the label passed to a Guarded wrapper below.
constexpr char kListenName[] = "IComaComponent::Listen";
constexpr char kUnlistenName[] = "IComaComponent::Unlisten";
constexpr char kGetComponentName[] = "IComa::GetComponent";
constexpr char kGetLocalName[] = "IComa::GetLocal";
constexpr char kEnterComaName[] = "IFusionDale::EnterComa";

// The block being handed to a listener on this thread.
thread_local const void *t_block = nullptr;
// ComaNotificationSize reports this only for exactly the pointer in t_block, so on any other
// thread or for any other pointer it answers 0.
thread_local unsigned int t_block_size = 0;

// Per-thread parameter buffers of one Coma (shared with its components).
struct LocalBuffer {
    // capacity can exceed length; Call sends length bytes, and a buffer is reused while its
    // capacity suffices.
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    uint32_t length = 0;  // what the latest GetLocal asked for
};

// Holds one buffer per thread, keyed by thread id, under one mutex; a shared_ptr gives each
// component the same store as its Coma and keeps it alive after the Coma is released.
struct LocalStore {
    std::mutex mutex;
    std::map<std::thread::id, LocalBuffer> buffers;
};

struct Dale : RemoteObject {
    IFusionDale iface{};
};

struct Coma : RemoteObject {
    IComa iface{};
    std::shared_ptr<LocalStore> locals = std::make_shared<LocalStore>();
};

struct Component : RemoteObject {
    IComaComponent iface{};
    // Filled in by GetComponent from the Coma's store, so Call accepts buffers from that Coma's
    // GetLocal.
    std::shared_ptr<LocalStore> locals;
    std::mutex listeners_mutex;
    // Holds at most one listener per notification, because a second Listen replaces the first.
    std::map<uint32_t, uint32_t> listeners;  // notification -> local instance

    Component() = default;
    Component(const Component &) = delete;
    Component &operator=(const Component &) = delete;
    // The last release may come on another thread than the last Listen (a
    // handler that ends its module, on a notification that the television
    // sent once that Listen was answered): taking the lock orders what that
    // Listen did under it before the map goes.
    ~Component() { std::lock_guard lock(listeners_mutex); }
};

class Listener : public LocalInstance {
public:
    Listener(ComaListenerFunc func, void *ctx) : func_(func), ctx_(ctx) {}

    // Only method 0 is served; the handler gets the first Data or OData block that is not empty,
    // and any other blocks are ignored.
    DirectResult dispatch(const tvwire::Message &request) override
    {
        if (request.method != 0)
            return DR_NOSUCHMETHOD;
        auto block = std::find_if(request.blocks.begin(), request.blocks.end(), [](const tvwire::Block &b) {
            return (b.type == BlockType::Data || b.type == BlockType::OData) && !b.payload.empty();
        });
        if (block == request.blocks.end()) {
            direct_messages_error("IComaComponent/Listener: Notification without data, dropped!\n");
            return DR_INVARG;
        }
        // The block lives in the connection's receive copy, which is ours to hand out.
        void *arg = const_cast<uint8_t *>(block->payload.data());
        // The outer values are saved and restored, so after a nested notification on this thread
        // returns, ComaNotificationSize again answers for the outer block.
        const void *outer = t_block;
        const unsigned int outer_size = t_block_size;
        t_block = arg;
        t_block_size = static_cast<unsigned int>(block->payload.size());
        func_(ctx_, arg);
        t_block = outer;
        t_block_size = outer_size;
        return DR_OK;
    }

private:
    ComaListenerFunc func_;
    void *ctx_;
};

// Links an implementation to its connection and instance, and points iface.priv back at it.
template <class Impl>
void fill(Impl *o, Connection *conn, uint32_t instance)
{
    o->conn = conn;
    o->instance = instance;
    o->iface.priv = o;
}

// Creates the remote object named by `msg`'s answer on `conn`, holding a new
// connection reference for it. The local object is made first, so that no
// remote object is left without one.
template <class Impl, class Iface>
DirectResult create_child(Connection *conn, Builder &msg, Impl **out)
{
    auto o = std::make_unique<Impl>();
    uint32_t instance = 0;
    DirectResult r = create_remote(conn, msg, &instance);
    if (r != DR_OK)
        return r;
    // The connection reference is taken only after the remote object exists, so a failed
    // create_remote leaves the count unchanged while the unique_ptr frees the local object.
    conn->add_ref();
    fill(o.get(), conn, instance);
    *out = o.release();
    return DR_OK;
}

// IComaComponent

DirectResult Call(IComaComponent *thiz, ComaMethodID method, void *arg, int *ret_val)
{
    Component *c = impl_of<Component>(thiz);
    if (!c)
        return DR_THIZNULL;
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    // Only the calling thread's GetLocal buffer can travel: a thread with no buffer gets DR_BUG,
    // and any other pointer gets DR_UNIMPLEMENTED. A null arg sends zero bytes.
    if (arg) {
        std::lock_guard lock(c->locals->mutex);
        auto it = c->locals->buffers.find(std::this_thread::get_id());
        if (it == c->locals->buffers.end())
            return DR_BUG;
        if (arg != it->second.data.get())
            return DR_UNIMPLEMENTED;
        buffer = it->second.data.get();
        // length is the size asked for in the latest GetLocal, not the capacity; GetLocal(64)
        // followed by GetLocal(16) reuses the 64-byte buffer and sends 16 bytes.
        length = it->second.length;
    }
    auto msg = Builder::request(c->instance, kMethodCall, tvwire::kRespond)
                   .uint32(static_cast<uint32_t>(method))
                   .uint32(length)
                   .odata(buffer, length);
    Reply reply;
    DirectResult r = c->conn->call(msg, &reply);
    if (r != DR_OK)
        return r;
    const tvwire::Block *data = nullptr;
    const tvwire::Block *value = nullptr;
    // Only the first data block and the first Int block count; any later ones are ignored.
    for (const auto &b : reply.msg.blocks) {
        if ((b.type == BlockType::Data || b.type == BlockType::OData) && !data)
            data = &b;
        else if (b.type == BlockType::Int && !value)
            value = &b;
    }
    if (!value) {
        direct_messages_error("IComaComponent::Call: The answer carries no return value!\n");
        return DR_FAILURE;
    }
    // Returned data is copied back, cut to the sent length: sending 16 and getting 40 back copies
    // 16 bytes, while sending 40 and getting 8 back copies 8 and leaves the rest untouched.
    if (data && buffer)
        std::memcpy(buffer, data->payload.data(), std::min<size_t>(data->payload.size(), length));
    if (ret_val)
        *ret_val = value->s32();
    return DR_OK;
}

DirectResult Listen(IComaComponent *thiz, ComaNotificationID notification, ComaListenerFunc func, void *ctx)
{
    Component *c = impl_of<Component>(thiz);
    if (!c)
        return DR_THIZNULL;
    if (!func)
        return DR_INVARG;
    // A handler running on the connection's dispatch thread gets whatever refuse_from_dispatch
    // returns, and nothing is registered.
    if (c->conn->on_dispatch_thread())
        return Connection::refuse_from_dispatch("IComaComponent::Listen");
    const auto id = static_cast<uint32_t>(notification);
    auto listener = std::make_shared<Listener>(func, ctx);
    // The entry for c->listeners is made now: nothing may fail once the
    // television listens.
    std::map<uint32_t, uint32_t> entry{{id, 0}};
    // The id returned here is the instance the television is told to call when the notification
    // fires.
    const uint32_t local = c->conn->register_local(std::move(listener));
    entry.begin()->second = local;
    DirectResult r = DR_OK;
    // Whether the request throws or is answered with an error, the local instance is unregistered,
    // so no listener stays registered without a map entry.
    try {
        auto msg = Builder::request(c->instance, kMethodListen, tvwire::kRespond).uint32(id).id(local);
        r = c->conn->call(msg, nullptr);
    } catch (...) {
        c->conn->unregister_local(local);
        throw;
    }
    if (r != DR_OK) {
        c->conn->unregister_local(local);
        return r;
    }
    uint32_t replaced = 0;
    {
        std::lock_guard lock(c->listeners_mutex);
        // Moving in the node that was made earlier cannot allocate. If the notification already
        // had a listener, the new id replaces the old one, which is unregistered after the lock is
        // released.
        auto added = c->listeners.insert(entry.extract(entry.begin()));
        if (!added.inserted) {
            replaced = added.position->second;
            added.position->second = local;
        }
    }
    if (replaced)
        c->conn->unregister_local(replaced);
    return DR_OK;
}

DirectResult Unlisten(IComaComponent *thiz, ComaNotificationID notification)
{
    Component *c = impl_of<Component>(thiz);
    if (!c)
        return DR_THIZNULL;
    const auto id = static_cast<uint32_t>(notification);
    uint32_t local = 0;
    {
        std::lock_guard lock(c->listeners_mutex);
        // An unknown notification is reported before the dispatch-thread check, and nothing is
        // sent for it.
        auto it = c->listeners.find(id);
        if (it == c->listeners.end())
            return DR_IDNOTFOUND;
        local = it->second;
    }
    if (c->conn->on_dispatch_thread())
        return Connection::refuse_from_dispatch("IComaComponent::Unlisten");
    auto msg = Builder::request(c->instance, kMethodUnlisten, tvwire::kRespond).uint32(id);
    c->conn->call(msg, nullptr);  // whatever the answer, the listener goes
    {
        std::lock_guard lock(c->listeners_mutex);
        auto it = c->listeners.find(id);
        // The entry is erased only if it still names our instance; a Listen that ran between the
        // two locks installed a newer listener, and that one stays.
        if (it != c->listeners.end() && it->second == local)
            c->listeners.erase(it);
    }
    c->conn->unregister_local(local);
    return DR_OK;
}

// IComa

DirectResult GetComponent(IComa *thiz, const char *name, unsigned int timeout, IComaComponent **ret_component)
{
    Coma *coma = impl_of<Coma>(thiz);
    if (!coma)
        return DR_THIZNULL;
    if (!name || !ret_component)
        return DR_INVARG;
    // The request carries the name and the timeout exactly as given.
    auto msg = Builder::request(coma->instance, kMethodGetComponent, tvwire::kRespond).string(name).uint32(timeout);
    Component *c = nullptr;
    DirectResult r = create_child<Component, IComaComponent>(coma->conn, msg, &c);
    if (r != DR_OK)
        return r;
    // Sharing the Coma's store lets Call on this component accept buffers from GetLocal on the
    // Coma.
    c->locals = coma->locals;
    c->iface.AddRef = add_ref<Component, IComaComponent>;
    c->iface.Release = release<Component, IComaComponent, true>;
    c->iface.Call = Guarded<kCallName, Call>::call;
    c->iface.Listen = Guarded<kListenName, Listen>::call;
    c->iface.Unlisten = Guarded<kUnlistenName, Unlisten>::call;
    *ret_component = &c->iface;
    return DR_OK;
}

DirectResult GetLocal(IComa *thiz, unsigned int bytes, void **ret_ptr)
{
    Coma *coma = impl_of<Coma>(thiz);
    if (!coma)
        return DR_THIZNULL;
    if (!ret_ptr)
        return DR_INVARG;
    std::lock_guard lock(coma->locals->mutex);
    // operator[] makes an empty entry for a thread that has none, and the growth step below then
    // allocates it.
    LocalBuffer &b = coma->locals->buffers[std::this_thread::get_id()];
    // A buffer with enough capacity is reused without clearing it: with capacity 64 and a request
    // of 16, the bytes from earlier use stay in place.
    if (!b.data || b.capacity < bytes) {
        // Grows without keeping the content; a new buffer starts zeroed, so
        // no stale heap bytes can travel in a request.
        const size_t capacity = std::max<size_t>(bytes, 1);
        // The old buffer is freed before the new one is allocated, so at most one buffer exists at
        // a time for this thread.
        b.data.reset();
        b.data.reset(new (std::nothrow) uint8_t[capacity]());
        if (!b.data) {
            // If allocation fails, the thread's entry is dropped completely, so no entry with a
            // null buffer is left behind.
            coma->locals->buffers.erase(std::this_thread::get_id());
            return DR_NOLOCALMEMORY;
        }
        b.capacity = capacity;
    }
    b.length = bytes;
    *ret_ptr = b.data.get();
    return DR_OK;
}

DirectResult FreeLocal(IComa *thiz)
{
    Coma *coma = impl_of<Coma>(thiz);
    if (!coma)
        return DR_THIZNULL;
    std::lock_guard lock(coma->locals->mutex);
    // Only the calling thread's buffer is released; a thread that has none gets DR_BUG.
    return coma->locals->buffers.erase(std::this_thread::get_id()) ? DR_OK : DR_BUG;
}

// IFusionDale

DirectResult EnterComa(IFusionDale *thiz, const char *name, IComa **ret_coma)
{
    Dale *dale = impl_of<Dale>(thiz);
    if (!dale)
        return DR_THIZNULL;
    if (!name || !ret_coma)
        return DR_INVARG;
    // The Coma name is the only argument sent with the request.
    auto msg = Builder::request(dale->instance, kMethodEnterComa, tvwire::kRespond).string(name);
    Coma *coma = nullptr;
    DirectResult r = create_child<Coma, IComa>(dale->conn, msg, &coma);
    if (r != DR_OK)
        return r;
    coma->iface.AddRef = add_ref<Coma, IComa>;
    coma->iface.Release = release<Coma, IComa, true>;
    coma->iface.GetComponent = Guarded<kGetComponentName, GetComponent>::call;
    coma->iface.GetLocal = Guarded<kGetLocalName, GetLocal>::call;
    coma->iface.FreeLocal = FreeLocal;
    *ret_coma = &coma->iface;
    return DR_OK;
}

}  // namespace
}  // namespace tvlink

extern "C" {

DirectResult FusionDaleInit(int *argc, char *(*argv[]))
{
    DirectResult r = tvlink::fd_config_init(argc, argv);
    if (r == DR_OK)
        tvlink::g_initialised = true;
    return r;
}

DirectResult FusionDaleCreate(IFusionDale **ret_interface)
{
    using namespace tvlink;
    if (!ret_interface)
        return DR_INVARG;
    return guarded("FusionDaleCreate", [&] {
        auto dale = std::make_unique<Dale>();
        Connection *conn = nullptr;
        uint32_t instance = 0;
        DirectResult r = open_super({g_initialised, "FusionDaleCreate", "FusionDaleInit()", fd_remote(), "IFusionDale"},
                                    &conn, &instance);
        if (r != DR_OK)
            return r;
        // Ownership moves to the caller only after open_super succeeds; any earlier return frees
        // the Dale.
        fill(dale.get(), conn, instance);
        dale->iface.AddRef = add_ref<Dale, IFusionDale>;
        dale->iface.Release = release<Dale, IFusionDale, true>;
        dale->iface.EnterComa = Guarded<kEnterComaName, EnterComa>::call;
        *ret_interface = &dale.release()->iface;
        return DR_OK;
    });
}

// The answer is nonzero only inside a listener, on the thread running it, and for the exact
// pointer that listener was handed; a null or any other pointer gives 0.
unsigned int ComaNotificationSize(const void *arg)
{
    return arg && arg == tvlink::t_block ? tvlink::t_block_size : 0;
}

}  // extern "C"
