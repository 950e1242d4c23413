// call_engine.cpp - the steps of every method stub: size, buffer, fill,
// hooks, call, copy back, hand-back of large buffers.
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

}  // namespace

int call(Module &m, const Method &method, const Arg *args)
{
    IComa *coma = m.coma;
    IComaComponent *component = m.component;
    if (!coma || !component)
        return 0;

    // Step 2: the size, and the pointers that must be read before the call.
    uint32_t lens[kMaxParams] = {};
    uint64_t size = method.fixed;
    for (int i = 0; i < method.count; ++i) {
        const Member &mb = method.members[i];
        const Arg &a = args[i];
        if (mb.required && !a.p)
            return 0;
        uint64_t n = 0;
        if (mb.kind == Kind::Str) {
            n = a.p ? std::strlen(static_cast<const char *>(a.p)) + 1 : 1;
        } else if (mb.kind == Kind::Arr) {
            const Member &lm = method.members[mb.len_param];
            const Arg &la = args[mb.len_param];
            if (mb.len == Len::Pointer) {
                if (!la.p)
                    return 0;
                n = read_through(la.p, lm.kind);
            } else {
                n = truncate(lm.kind, la.v);
            }
            n *= mb.len_scale;
        } else {
            continue;
        }
        if (n > kMaxRequest)
            return 0;
        lens[i] = static_cast<uint32_t>(n);
        size += n;
    }
    if (size > kMaxRequest)
        return 0;

    // Step 3: the calling thread's buffer.
    void *buffer = nullptr;
    int result = 0;
    DirectResult ret = coma->GetLocal(coma, static_cast<unsigned int>(size), &buffer);
    if (ret != DR_OK || !buffer) {
        if (!(direct_config->quiet & DMT_ERROR))
            direct_messages_derror(ret, "IComa::GetLocal failed for %d bytes)\n", static_cast<int>(size));
        return 0;
    }
    uint8_t *b = static_cast<uint8_t *>(buffer);

    // Step 4: in and inout members, pointer members, the tail bytes passed in.
    uint32_t places[kMaxParams] = {};
    uint32_t tail = method.fixed;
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
            places[i] = tail;
            put_u32(at, a.p ? tail : 0);
            if (a.p && mb.dir != Dir::Out)
                std::memcpy(b + tail, a.p, lens[i]);
            tail += lens[i];
        }
    }

    // Steps 5 to 7.
    report(m.hook_global, method.hook, 1, method.number, b);
    component->Call(component, static_cast<ComaMethodID>(static_cast<uint32_t>(*method.constant)), b, &result);
    report(m.hook_global, method.hook, 2, method.number, b);

    // Step 8: copy back, in parameter order, from the buffer as the reply left it.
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
            std::memcpy(const_cast<void *>(a.p), b + places[i], lens[i]);
            break;
        case Kind::Str:
            break;
        }
    }

    // Step 9.
    if (size > kFreeLocalAbove)
        coma->FreeLocal(coma);
    return result;
}

}  // namespace plf
