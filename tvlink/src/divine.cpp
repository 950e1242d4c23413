// divine.cpp - the IDiVine requestor: key events into the television.
#include <divine.h>

#include <array>
#include <atomic>
#include <memory>

#include "config.h"
#include "requestor.h"

namespace tvlink {
namespace {

// The method number placed in every SendEvent request to the remote IDiVine.
constexpr uint32_t kMethodSendEvent = 3;

// Set only by a DiVineInit that succeeded; DiVineCreate hands it to open_super together with the
// text "DiVineInit()".
std::atomic<bool> g_initialised{false};

constexpr char kSendEventName[] = "IDiVine::SendEvent";

struct DiVine : RemoteObject {
    IDiVine iface{};
};

// The event in the television's 32-bit layout: 18 little-endian words.
std::array<uint8_t, DIVINE_EVENT_WIRE_SIZE> encode_event(const DFBInputEvent &e)
{
    // The fields go in a fixed order; signed and enum values keep their 32-bit pattern, and
    // timestamp parts are cut to their low 32 bits.
    const uint32_t words[DIVINE_EVENT_WIRE_SIZE / 4] = {
        static_cast<uint32_t>(e.clazz),
        static_cast<uint32_t>(e.type),
        e.device_id,
        static_cast<uint32_t>(e.flags),
        static_cast<uint32_t>(e.timestamp.tv_sec),
        static_cast<uint32_t>(e.timestamp.tv_usec),
        static_cast<uint32_t>(e.key_code),
        e.key_id,
        e.key_symbol,
        e.modifiers,
        e.locks,
        static_cast<uint32_t>(e.button),
        e.buttons,
        static_cast<uint32_t>(e.axis),
        static_cast<uint32_t>(e.axisabs),
        static_cast<uint32_t>(e.axisrel),
        static_cast<uint32_t>(e.min),
        static_cast<uint32_t>(e.max),
    };
    std::array<uint8_t, DIVINE_EVENT_WIRE_SIZE> out{};
    // Word i lands at byte offset 4 * i, so the 18 words fill the array with no gaps.
    for (size_t i = 0; i < std::size(words); ++i)
        tvwire::put_u32(&out[4 * i], words[i]);
    return out;
}

DirectResult SendEvent(IDiVine *thiz, const DFBInputEvent *event)
{
    DiVine *d = impl_of<DiVine>(thiz);
    if (!d)
        return DR_THIZNULL;
    if (!event)
        return DR_INVARG;
    const auto bytes = encode_event(*event);
    auto msg = tvwire::Builder::request(d->instance, kMethodSendEvent, tvwire::kRespond).data(bytes);
    // The reply's blocks are never inspected; the caller gets only the result code from call.
    Reply reply;
    return d->conn->call(msg, &reply);
}

}  // namespace
}  // namespace tvlink

extern "C" {

DirectResult DiVineInit(int *argc, char *(*argv[]))
{
    DirectResult r = tvlink::dfb_config_init(argc, argv);
    if (r == DR_OK)
        tvlink::g_initialised = true;
    return r;
}

DirectResult DiVineCreate(IDiVine **ret_interface)
{
    using namespace tvlink;
    if (!ret_interface)
        return DR_INVARG;
    // guarded turns a failed allocation or a thrown exception into a result code, and the
    // unique_ptr frees the DiVine on any early return.
    return guarded("DiVineCreate", [&] {
        auto d = std::make_unique<DiVine>();
        Connection *conn = nullptr;
        uint32_t instance = 0;
        DirectResult r =
            open_super({g_initialised, "DiVineCreate", "DiVineInit()", dfb_remote(), "IDiVine"}, &conn, &instance);
        if (r != DR_OK)
            return r;
        d->conn = conn;
        d->instance = instance;
        // priv points back at the owning DiVine, so a method can reach its connection and instance
        // from the interface pointer it is given.
        d->iface.priv = d.get();
        d->iface.AddRef = add_ref<DiVine, IDiVine>;
        // Nothing travels: the television keeps its object until the connection ends.
        d->iface.Release = release<DiVine, IDiVine, false>;
        // The Guarded wrapper supplies kSendEventName for the error line when SendEvent cannot
        // finish.
        d->iface.SendEvent = Guarded<kSendEventName, SendEvent>::call;
        *ret_interface = &d.release()->iface;
        return DR_OK;
    });
}

}  // extern "C"
