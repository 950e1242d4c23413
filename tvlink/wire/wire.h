// wire.h - the Voodoo message codec (raw framing, 32-bit serials).
//
// Shared by the client (libtvlink) and the television simulator. Nothing here
// does I/O: decode() validates one message at the front of a byte buffer and
// hands back views into it; Builder lays a message out byte by byte.
// All integers are little-endian on the wire, whatever the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tvwire {

constexpr uint32_t kMaxMessageSize = 17408;  // largest `size` either side accepts
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kFixedSize = 24;  // request / response header before the blocks
constexpr uint16_t kDefaultPort = 2323;

constexpr uint32_t align4(uint32_t n)
{
    return (n + 3u) & ~3u;
}

enum class MsgType : uint32_t { Super = 0, Request = 1, Response = 2 };

enum class BlockType : uint32_t { None = 0, Id = 1, Int = 2, Uint = 3, Data = 4, OData = 5, String = 6 };

enum RequestFlags : uint32_t { kRespond = 0x1, kAsync = 0x2, kQueue = 0x4 };

// One block of a request or response; `payload` points into the decoded buffer.
struct Block {
    BlockType type = BlockType::None;
    std::span<const uint8_t> payload;

    uint32_t u32() const;  // Id, Int, Uint (payload is exactly 4 bytes after decode)
    int32_t s32() const { return static_cast<int32_t>(u32()); }
    std::string_view str() const;  // String: without its terminating zero
};

struct Message {
    MsgType type = MsgType::Super;
    uint32_t size = 0;  // as in the header, without stream padding
    uint32_t serial = 0;
    // Super
    std::string_view name;
    // Request
    uint32_t instance = 0, method = 0, flags = 0;
    // Response
    uint32_t request = 0, result = 0, new_instance = 0;
    std::vector<Block> blocks;
};

enum class DecodeStatus { Ok, NeedMore, Malformed };

struct DecodeResult {
    DecodeStatus status = DecodeStatus::NeedMore;
    size_t consumed = 0;          // bytes of the stream the message takes (align4(size)); Ok only
    Message message;              // Ok only
    const char *error = nullptr;  // Malformed: what was wrong, for the error line
};

// Finds the end of the message at the front of `buf` from its header alone,
// with the header's checks of decode(): Ok (and `consumed`) when the whole
// message, padding included, is in `buf`; NeedMore or Malformed otherwise.
// `message` is left empty. A reader measures to cut the stream into
// messages, then decodes each message once.
DecodeResult measure(std::span<const uint8_t> buf);

// Decodes the message at the front of `buf`. NeedMore when `buf` holds less
// than the whole message (including its stream padding). Malformed when the
// header or a block is inconsistent: size below the minimum for its type or
// above kMaxMessageSize, unknown type, a block running past the message, a
// missing terminator, an Id/Int/Uint block whose length is not 4, a String
// without its zero. Never reads outside `buf`.
DecodeResult decode(std::span<const uint8_t> buf);

// Reads the 4-byte little-endian value at `p`.
uint32_t get_u32(const uint8_t *p);
void put_u32(uint8_t *p, uint32_t v);

// Lays a message out. finish() writes the size, the terminator (requests and
// responses) and zero padding up to align4(size); the serial is patched in
// by the sender with set_serial() right before the bytes go out.
class Builder {
public:
    static Builder super(std::string_view name);
    static Builder request(uint32_t instance, uint32_t method, uint32_t flags);
    static Builder response(uint32_t request_serial, uint32_t result, uint32_t new_instance);

    Builder &id(uint32_t v);
    Builder &int32(int32_t v);
    Builder &uint32(uint32_t v);
    Builder &data(std::span<const uint8_t> bytes);
    Builder &odata(const void *bytes, uint32_t length);  // bytes == nullptr: length 0, no payload
    Builder &string(std::string_view s);

    // The encoded message, padded to a multiple of 4. Its `size` field is the
    // unpadded size; message_size() returns it.
    std::vector<uint8_t> finish();
    uint32_t message_size() const;

private:
    explicit Builder(MsgType type) : type_(type) {}
    void block_header(BlockType type, uint32_t length);
    Builder &uint32_block(BlockType type, uint32_t v);
    MsgType type_;
    std::vector<uint8_t> bytes_;
};

void set_serial(std::span<uint8_t> message, uint32_t serial);

}  // namespace tvwire
