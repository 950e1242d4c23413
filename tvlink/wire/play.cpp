// play.cpp - encoding and decoding of the discovery datagram.
#include "play.h"

#include <cstring>

#include "wire.h"

namespace tvwire::play {
namespace {

// Bytes 4..31 are left zero by encode and are not read by decode.
constexpr size_t kOffType = 32;
constexpr size_t kOffInfoFlags = 36;
constexpr size_t kOffUuid = 40;
constexpr size_t kOffName = 56;
constexpr size_t kOffVendor = kOffName + kTextSize;
constexpr size_t kOffModel = kOffVendor + kTextSize;
// The three text fields end exactly at kMessageSize, so the layout fills the datagram to its end.
static_assert(kOffModel + kTextSize == kMessageSize);

void put_text(uint8_t *field, const std::string &text)
{
    // At most kTextSize - 1 bytes are copied into the zero-filled datagram, so each field keeps a
    // terminating zero, and longer text is cut.
    std::memcpy(field, text.data(), text.size() < kTextSize ? text.size() : kTextSize - 1);
}

std::string get_text(const uint8_t *field)
{
    // A field without a zero byte yields all kTextSize bytes as text.
    const void *zero = std::memchr(field, 0, kTextSize);
    size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - field) : kTextSize;
    return std::string(reinterpret_cast<const char *>(field), n);
}

}  // namespace

Datagram encode(const Message &message)
{
    Datagram d{};
    d[0] = message.version_flags;
    d[1] = message.major;
    d[2] = message.minor;
    d[3] = message.micro;
    put_u32(&d[kOffType], message.type);
    put_u32(&d[kOffInfoFlags], message.info_flags);
    std::memcpy(&d[kOffUuid], message.uuid.data(), kUuidSize);
    put_text(&d[kOffName], message.name);
    put_text(&d[kOffVendor], message.vendor);
    put_text(&d[kOffModel], message.model);
    return d;
}

std::optional<Message> decode(std::span<const uint8_t> datagram)
{
    // Any other length yields std::nullopt; nothing is decoded from a short or long datagram.
    if (datagram.size() != kMessageSize)
        return std::nullopt;
    const uint8_t *d = datagram.data();
    Message m;
    m.version_flags = d[0];
    m.major = d[1];
    m.minor = d[2];
    m.micro = d[3];
    m.type = get_u32(d + kOffType);
    m.info_flags = get_u32(d + kOffInfoFlags);
    std::memcpy(m.uuid.data(), d + kOffUuid, kUuidSize);
    m.name = get_text(d + kOffName);
    m.vendor = get_text(d + kOffVendor);
    m.model = get_text(d + kOffModel);
    return m;
}

}  // namespace tvwire::play
