// play.h - the discovery datagram ("Voodoo Play"), 344 bytes, little-endian.
//
// Players bind UDP port 2323, broadcast a DISCOVER carrying their own info
// and answer a DISCOVER of another player with a SENDINFO sent to that
// player's address at port 2323. Nothing here does I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tvwire::play {

constexpr size_t kMessageSize = 344;
constexpr uint16_t kPort = 2323;
constexpr size_t kUuidSize = 16;
constexpr size_t kTextSize = 96;  // name, vendor, model: including the terminating zero

// Byte 0 of the version: little-endian peer, 32-bit serials.
constexpr uint8_t kVersionLittleEndian = 0x01;
constexpr uint8_t kVersion32BitSerials = 0x02;
constexpr uint8_t kVersionFlags = kVersionLittleEndian | kVersion32BitSerials;
constexpr uint8_t kVersionMajor = 1, kVersionMinor = 4, kVersionMicro = 16;

enum MessageType : uint32_t { kInvalid = 0, kDiscover = 1, kSendInfo = 2 };
enum InfoFlags : uint32_t { kInfoLevel2 = 0x1 };

using Uuid = std::array<uint8_t, kUuidSize>;

struct Message {
    uint8_t version_flags = kVersionFlags;
    uint8_t major = kVersionMajor, minor = kVersionMinor, micro = kVersionMicro;
    uint32_t type = kInvalid;  // any value may arrive; see MessageType
    uint32_t info_flags = 0;
    Uuid uuid{};
    std::string name, vendor, model;  // at most kTextSize - 1 bytes each on the wire
};

using Datagram = std::array<uint8_t, kMessageSize>;

// Lays the message out; texts longer than 95 bytes are cut, every byte not
// written by a field (the rest of the version area, text tails) is zero.
Datagram encode(const Message &message);

// A datagram of exactly kMessageSize bytes; nullopt for any other length.
// A text without its zero within its 96 bytes is taken whole (96 bytes).
std::optional<Message> decode(std::span<const uint8_t> datagram);

}  // namespace tvwire::play
