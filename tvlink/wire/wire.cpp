// wire.cpp - the Voodoo message codec.
#include "wire.h"

#include <cstring>

namespace tvwire {

// Builds the value from bytes, lowest first, so the result is the same on any host byte order; the
// caller must make sure four bytes are readable at p.
uint32_t get_u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Each cast keeps the low 8 bits of the shifted value, so 0x01020304 is written as 04 03 02 01.
void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A payload shorter than 4 bytes gives 0 instead of a read past its end; after decode() an Id, Int
// or Uint payload is always exactly 4 bytes.
uint32_t Block::u32() const
{
    return payload.size() >= 4 ? get_u32(payload.data()) : 0;
}

// The last byte is dropped because decode() has checked it is the String's zero; an empty payload
// returns an empty view so that size() - 1 cannot wrap.
std::string_view Block::str() const
{
    if (payload.empty())
        return {};
    return {reinterpret_cast<const char *>(payload.data()), payload.size() - 1};
}

namespace {

// Every caller passes a string literal, so `error` stays valid after the return; consumed stays 0
// and the message empty.
DecodeResult malformed(const char *why)
{
    DecodeResult r;
    r.status = DecodeStatus::Malformed;
    r.error = why;
    return r;
}

// Super: 12 + 1 = 13 bytes; request or response: 24 + 4 = 28 bytes.
uint32_t minimum_size(MsgType type)
{
    // A super carries at least the zero of its name; requests and responses
    // carry at least the terminator of their block list.
    return type == MsgType::Super ? kHeaderSize + 1 : kFixedSize + 4;
}

// Parses the block list of a request or response: `msg` is the whole message
// (exactly `size` bytes), blocks start at kFixedSize.
const char *parse_blocks(std::span<const uint8_t> msg, std::vector<Block> &blocks)
{
    // The loop keeps off <= size, so none of the size - off subtractions below can wrap; measure()
    // has already guaranteed size >= 28.
    const size_t size = msg.size();
    size_t off = kFixedSize;
    for (;;) {
        // Fewer than 4 bytes left cannot even hold the zero type word that ends the list.
        if (size - off < 4)
            return "block list without terminator";
        const uint32_t type = get_u32(&msg[off]);
        if (type == static_cast<uint32_t>(BlockType::None))
            return nullptr;
        // The type is rejected before the length is read, so an unknown type is reported as such
        // even when its header is cut short.
        if (type > static_cast<uint32_t>(BlockType::String))
            return "unknown block type";
        if (size - off < 8)
            return "block header past the end of the message";
        const uint32_t length = get_u32(&msg[off + 4]);
        // Written as a subtraction from what is left, not off + 8 + length > size, so a huge
        // length cannot overflow the comparison.
        if (length > size - off - 8)
            return "block past the end of the message";
        const auto payload = msg.subspan(off + 8, length);
        switch (static_cast<BlockType>(type)) {
        case BlockType::Id:
        case BlockType::Int:
        case BlockType::Uint:
            if (length != 4)
                return "integer block whose length is not 4";
            break;
        case BlockType::Data:
            if (length == 0)
                return "data block of length 0";
            break;
        case BlockType::OData:
            break;
        case BlockType::String:
            // Only the final payload byte must be zero; a zero earlier in the payload is not
            // rejected, and str() then keeps it inside the view.
            if (length == 0 || payload[length - 1] != 0)
                return "string block without its terminating zero";
            break;
        case BlockType::None:
            break;
        }
        // The payload is a view into the caller's buffer, so the blocks are valid only as long as
        // that buffer is.
        blocks.push_back(Block{static_cast<BlockType>(type), payload});
        // length <= 17408 here, so the sum cannot wrap; a next offset past
        // `size` is caught by the terminator check above.
        off += 8 + static_cast<size_t>(align4(length));
        // The padding must also fit inside size: a block of length 5 at offset 24 in a 37-byte
        // message moves off to 40, past 37, and fails here.
        if (off > size)
            return "block list without terminator";
    }
}

}  // namespace

// The size word is checked as soon as 4 bytes are in, so a bad size is reported before the rest of
// the header arrives; a default result means NeedMore.
DecodeResult measure(std::span<const uint8_t> buf)
{
    if (buf.size() < 4)
        return {};
    const uint32_t size = get_u32(buf.data());  // a negative s32 becomes huge here
    if (size < kHeaderSize)
        return malformed("message shorter than its header");
    if (size > kMaxMessageSize)
        return malformed("message exceeds the maximum message size of 17408");
    // The type word at offset 8 needs the whole 12-byte header.
    if (buf.size() < kHeaderSize)
        return {};
    const uint32_t type = get_u32(&buf[8]);
    if (type > static_cast<uint32_t>(MsgType::Response))
        return malformed("unknown message type");
    if (size < minimum_size(static_cast<MsgType>(type)))
        return malformed("message shorter than the minimum for its type");
    // The stream padding must be there too: a size of 29 needs 32 bytes in buf, and consumed is
    // then 32.
    if (buf.size() < align4(size))
        return {};
    DecodeResult r;
    r.status = DecodeStatus::Ok;
    r.consumed = align4(size);
    return r;
}

// Everything measure() checked is re-read here without new checks; measure()'s Ok already proves
// the header and the whole padded message are in buf.
DecodeResult decode(std::span<const uint8_t> buf)
{
    DecodeResult r = measure(buf);
    if (r.status != DecodeStatus::Ok)
        return r;
    const uint32_t size = get_u32(buf.data());
    const auto mtype = static_cast<MsgType>(get_u32(&buf[8]));
    // The view stops at size, without the padding, so neither the name search nor the block parser
    // reads the padding bytes.
    const auto msg = buf.first(size);
    r.status = DecodeStatus::NeedMore;
    r.message.type = mtype;
    r.message.size = size;
    r.message.serial = get_u32(&msg[4]);
    switch (mtype) {
    case MsgType::Super: {
        const auto name = msg.subspan(kHeaderSize);
        // The name ends at the first zero inside the message; bytes after it are ignored, and the
        // view points into buf.
        const void *zero = std::memchr(name.data(), 0, name.size());
        if (!zero)
            return malformed("super name without its terminating zero");
        r.message.name = std::string_view(reinterpret_cast<const char *>(name.data()),
                                          static_cast<const uint8_t *>(zero) - name.data());
        break;
    }
    case MsgType::Request:
        r.message.instance = get_u32(&msg[12]);
        r.message.method = get_u32(&msg[16]);
        r.message.flags = get_u32(&msg[20]);
        break;
    case MsgType::Response:
        r.message.request = get_u32(&msg[12]);
        r.message.result = get_u32(&msg[16]);
        r.message.new_instance = get_u32(&msg[20]);
        break;
    }
    if (mtype != MsgType::Super) {
        if (const char *why = parse_blocks(msg, r.message.blocks))
            return malformed(why);
    }
    r.status = DecodeStatus::Ok;
    r.consumed = align4(size);
    return r;
}

// The 12-byte header starts zeroed; finish() fills in the size and set_serial() the serial. A
// super has no block list, so no terminator follows the name's zero.
Builder Builder::super(std::string_view name)
{
    Builder b(MsgType::Super);
    b.bytes_.resize(kHeaderSize);
    put_u32(&b.bytes_[8], static_cast<uint32_t>(MsgType::Super));
    b.bytes_.insert(b.bytes_.end(), name.begin(), name.end());
    b.bytes_.push_back(0);
    return b;
}

namespace {
// Lays out the 24-byte request or response header; offset 0 (size) and offset 4 (serial) stay zero
// for finish() and set_serial().
void fixed_part(std::vector<uint8_t> &bytes, MsgType type, uint32_t a, uint32_t b, uint32_t c)
{
    bytes.resize(kFixedSize);
    put_u32(&bytes[8], static_cast<uint32_t>(type));
    put_u32(&bytes[12], a);
    put_u32(&bytes[16], b);
    put_u32(&bytes[20], c);
}
}  // namespace

Builder Builder::request(uint32_t instance, uint32_t method, uint32_t flags)
{
    Builder b(MsgType::Request);
    fixed_part(b.bytes_, MsgType::Request, instance, method, flags);
    return b;
}

Builder Builder::response(uint32_t request_serial, uint32_t result, uint32_t new_instance)
{
    Builder b(MsgType::Response);
    fixed_part(b.bytes_, MsgType::Response, request_serial, result, new_instance);
    return b;
}

// Only the 8-byte header is written here; each caller appends the payload and its padding right
// after it.
void Builder::block_header(BlockType type, uint32_t length)
{
    const size_t at = bytes_.size();
    bytes_.resize(at + 8);
    put_u32(&bytes_[at], static_cast<uint32_t>(type));
    put_u32(&bytes_[at + 4], length);
}

namespace {
// Pads each payload with zeros to a multiple of 4 so the next block starts aligned: a 5-byte
// payload gets 3 zeros. The length test keeps a null pointer from odata() out of insert().
void append_padded(std::vector<uint8_t> &bytes, const void *data, size_t length)
{
    const auto *p = static_cast<const uint8_t *>(data);
    if (length)
        bytes.insert(bytes.end(), p, p + length);
    bytes.resize(bytes.size() + (align4(static_cast<uint32_t>(length)) - length), 0);
}
}  // namespace

Builder &Builder::id(uint32_t v)
{
    return uint32_block(BlockType::Id, v);
}

Builder &Builder::int32(int32_t v)
{
    return uint32_block(BlockType::Int, static_cast<uint32_t>(v));
}

Builder &Builder::uint32(uint32_t v)
{
    return uint32_block(BlockType::Uint, v);
}

Builder &Builder::uint32_block(BlockType type, uint32_t v)
{
    block_header(type, 4);
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    put_u32(&bytes_[at], v);
    return *this;
}

Builder &Builder::data(std::span<const uint8_t> bytes)
{
    block_header(BlockType::Data, static_cast<uint32_t>(bytes.size()));
    append_padded(bytes_, bytes.data(), bytes.size());
    return *this;
}

// A null pointer turns into a block of length 0 with no payload bytes, whatever length was passed.
Builder &Builder::odata(const void *bytes, uint32_t length)
{
    if (!bytes)
        length = 0;
    block_header(BlockType::OData, length);
    append_padded(bytes_, bytes, length);
    return *this;
}

// The length counts the zero: "abc" gives length 4 and no padding, "abcd" gives length 5 and 3
// padding bytes.
Builder &Builder::string(std::string_view s)
{
    block_header(BlockType::String, static_cast<uint32_t>(s.size() + 1));
    std::vector<uint8_t> tmp(s.begin(), s.end());
    tmp.push_back(0);
    append_padded(bytes_, tmp.data(), tmp.size());
    return *this;
}

// Non-super messages count the 4-byte terminator that finish() appends: a request with one Uint
// block is 24 + 12 + 4 = 40. A super "ab" is 12 + 3 = 15.
uint32_t Builder::message_size() const
{
    return static_cast<uint32_t>(bytes_.size() + (type_ == MsgType::Super ? 0 : 4));
}

// The zero fill after bytes_ makes the terminator and the stream padding: the super "ab" has size
// 15 and goes out as 16 bytes. The size is written last, over the header copied in.
std::vector<uint8_t> Builder::finish()
{
    const uint32_t size = message_size();
    std::vector<uint8_t> out;
    out.reserve(align4(size));
    out = bytes_;
    out.resize(align4(size), 0);  // terminator (zero) and stream padding
    put_u32(out.data(), size);
    return out;
}

// A buffer shorter than a header is left untouched.
void set_serial(std::span<uint8_t> message, uint32_t serial)
{
    if (message.size() >= kHeaderSize)
        put_u32(&message[4], serial);
}

}  // namespace tvwire
