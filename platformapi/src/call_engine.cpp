// call_engine.cpp - what every method stub does: measure the request, take
// the calling thread's buffer, fill it, call the component between the
// hooks, copy the outs back, and hand a large buffer back.
#include "plf_engine.h"

#include <direct.h>

#include <cstring>

namespace plf {
namespace {

constexpr uint64_t kMaxRequest = 0x7fffffff;  // sizes are signed 32-bit numbers

bool is_scalar(Kind k)
{
    return k == Kind::U8 || k == Kind::U16 || k == Kind::U32 || k == Kind::U64;
}

size_t width(Kind k)
{
    switch (k) {
    case Kind::U8: return 1;
    case Kind::U16: return 2;
    case Kind::U64: return 8;
    default: return 4;
    }
}

uint64_t truncate(Kind k, uint64_t v)
{
    switch (k) {
    case Kind::U8: return v & 0xffu;
    case Kind::U16: return v & 0xffffu;
    case Kind::U32: return v & 0xffffffffu;
    default: return v;
    }
}

// Little-endian host: the low bytes of a 64-bit value are the narrow value.
void put(uint8_t *at, Kind k, uint64_t v)
{
    std::memcpy(at, &v, width(k));
}

uint64_t get(const uint8_t *at, Kind k)
{
    uint64_t v = 0;
    std::memcpy(&v, at, width(k));
    return v;
}

uint64_t read_through(const void *p, Kind k)
{
    return get(static_cast<const uint8_t *>(p), k);
}

void write_through(const void *p, Kind k, uint64_t v)
{
    std::memcpy(const_cast<void *>(p), &v, width(k));
}

void put_u32(uint8_t *at, uint32_t v)
{
    std::memcpy(at, &v, 4);
}

// The request's size, and the length and place in the tail of each string
// and array (0 for the other members).
struct Layout {
    uint64_t size;
    uint32_t lens[kMaxParams];
    uint32_t places[kMaxParams];
};

bool required_pointers_given(const Method &method, const Arg *args)
{
    for (int i = 0; i < method.count; ++i) {
        if (method.members[i].required && !args[i].p)
            return false;
    }
    return true;
}

// Reads what sizes the request: each string's length, and each array's
// length from its length parameter (by value or through its pointer).
// False when a length pointer is NULL or the request would not fit a signed
// 32-bit size.
bool measure(const Method &method, const Arg *args, Layout &layout)
{
    layout.size = method.fixed;
    for (int i = 0; i < method.count; ++i) {
        const Member &mb = method.members[i];
        const Arg &a = args[i];
        uint64_t n = 0;
        if (mb.kind == Kind::Str) {
            n = a.p ? std::strlen(static_cast<const char *>(a.p)) + 1 : 1;
        } else if (mb.kind == Kind::Arr) {
            const Member &lm = method.members[mb.len_param];
            const Arg &la = args[mb.len_param];
            if (mb.len == Len::Pointer) {
                if (!la.p)
                    return false;
                n = read_through(la.p, lm.kind);
            } else {
                n = truncate(lm.kind, la.v);
            }
            n *= mb.len_scale;
        } else {
            continue;
        }
        if (n > kMaxRequest)
            return false;
        layout.lens[i] = static_cast<uint32_t>(n);
        layout.places[i] = static_cast<uint32_t>(layout.size);
        layout.size += n;
    }
    return layout.size <= kMaxRequest;
}

// The calling thread's buffer of at least `size` bytes, or NULL (with the
// error line) when the Coma gives none.
uint8_t *thread_buffer(IComa *coma, uint64_t size)
{
    void *buffer = nullptr;
    DirectResult ret = no_throw([&] { return coma->GetLocal(coma, static_cast<unsigned int>(size), &buffer); });
    if (ret != DR_OK || !buffer) {
        if (!errors_quiet())
            direct_messages_derror(ret, "IComa::GetLocal failed for %d bytes)\n", static_cast<int>(size));
        return nullptr;
    }
    return static_cast<uint8_t *>(buffer);
}

// Writes the in and inout members, the pointer members (the place of a
// string or array, 0 for NULL) and the tail bytes passed in. Out members
// and the room of out arrays keep whatever the buffer held.
void fill(const Method &method, const Arg *args, const Layout &layout, uint8_t *b)
{
    for (int i = 0; i < method.count; ++i) {
        const Member &mb = method.members[i];
        const Arg &a = args[i];
        uint8_t *at = b + mb.offset;
        if (is_scalar(mb.kind)) {
            if (mb.dir == Dir::In)
                put(at, mb.kind, a.v);
            else if (mb.dir == Dir::InOut)
                put(at, mb.kind, read_through(a.p, mb.kind));
        } else if (mb.kind == Kind::Rec || mb.kind == Kind::Blk) {
            if (mb.dir != Dir::Out)
                std::memcpy(at, a.p, mb.n);
        } else if (mb.kind == Kind::Str || mb.kind == Kind::Arr) {
            put_u32(at, a.p ? layout.places[i] : 0);
            if (a.p && mb.dir != Dir::Out)
                std::memcpy(b + layout.places[i], a.p, layout.lens[i]);
        }
    }
}

// Reports kind 1, calls the component with the exported constant's value
// as it is now, reports kind 2. The component's result, 0 when the call
// failed.
int call_between_hooks(const Module &m, IComaComponent *component, const Method &method, uint8_t *b)
{
    int result = 0;
    const auto id = static_cast<ComaMethodID>(static_cast<uint32_t>(*method.constant));
    report(m, method.hook, 1, method.number, b);
    guard(m, [&] { return component->Call(component, id, b, &result); }, "%s IComaComponent::Call(%lu) failed!\n", id);
    report(m, method.hook, 2, method.number, b);
    return result;
}

// Copies the outs back, in parameter order, from the buffer as the reply
// left it; NULL pointers are passed over.
void copy_back(const Method &method, const Arg *args, const Layout &layout, const uint8_t *b)
{
    for (int i = 0; i < method.count; ++i) {
        const Member &mb = method.members[i];
        const Arg &a = args[i];
        if (!a.p || mb.dir == Dir::In)
            continue;
        const uint8_t *at = b + mb.offset;
        switch (mb.kind) {
        case Kind::U8:
        case Kind::U16:
        case Kind::U32:
        case Kind::U64:
            write_through(a.p, mb.kind, get(at, mb.kind));
            break;
        case Kind::Rec:
        case Kind::Blk:
            std::memcpy(const_cast<void *>(a.p), at, mb.n);
            break;
        case Kind::Char: {
            char *to = static_cast<char *>(const_cast<void *>(a.p));
            size_t len = strnlen(reinterpret_cast<const char *>(at), mb.n - 1u);
            std::memcpy(to, at, len);
            to[len] = '\0';
            break;
        }
        case Kind::Arr:
            // From the array's own place, within the caller's length, whatever
            // the reply left in the pointer member.
            std::memcpy(const_cast<void *>(a.p), b + layout.places[i], layout.lens[i]);
            break;
        case Kind::Str:
            break;
        }
    }
}

}  // namespace

int call(Module &m, const Method &method, const Arg *args) noexcept
{
    IComa *coma = m.coma.load(std::memory_order_acquire);
    IComaComponent *component = m.component.load(std::memory_order_acquire);
    if (!coma || !component || !required_pointers_given(method, args))
        return 0;
    Layout layout{};
    if (!measure(method, args, layout))
        return 0;
    uint8_t *b = thread_buffer(coma, layout.size);
    if (!b)
        return 0;
    fill(method, args, layout, b);
    const int result = call_between_hooks(m, component, method, b);
    copy_back(method, args, layout, b);
    if (layout.size > kFreeLocalAbove)  // a large buffer is not kept with the thread
        guard(m, [&] { return coma->FreeLocal(coma); }, "%s IComa::FreeLocal() failed!\n");
    return result;
}

}  // namespace plf
