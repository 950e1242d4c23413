// The message codec on a table of messages: exact byte layouts, round trips,
// and malformed input that must be refused without reading out of bounds
// (every input sits in a heap buffer of exactly its own size, so an
// overread shows under AddressSanitizer).
#include <gtest/gtest.h>

#include <wire.h>

#include "testbytes.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tvwire;

namespace {

// Decodes from a heap copy of exactly `in.size()` bytes, which lives as
// long as the result (the message's views point into it).
struct Decoded : DecodeResult {
    std::shared_ptr<uint8_t[]> storage;
};

Decoded decode_exact(const std::vector<uint8_t> &in)
{
    Decoded d;
    // An empty input still allocates one byte, but the span passed below keeps length zero, so the
    // decoder sees no bytes at all.
    d.storage = std::shared_ptr<uint8_t[]>(new uint8_t[in.size() ? in.size() : 1]);
    if (!in.empty())
        std::memcpy(d.storage.get(), in.data(), in.size());
    // Only the DecodeResult part is overwritten; storage stays set, and because it is shared,
    // returning d by value keeps the message's views pointing at live bytes.
    static_cast<DecodeResult &>(d) = decode(std::span<const uint8_t>(d.storage.get(), in.size()));
    return d;
}

// A row of the layout table: built and expected must match byte for byte, and expected is size
// rounded up to a multiple of four, because padding after the message end is not counted by the
// size field.
struct LayoutCase {
    const char *name;
    std::vector<uint8_t> built;     // Builder output, serial patched in
    std::vector<uint8_t> expected;  // the bytes stated by hand
    uint32_t size;                  // the header's size field
};

// Takes the message by value and returns it with the serial word at offset 4 replaced, so a
// Builder result can be patched inline in the table.
std::vector<uint8_t> serial(std::vector<uint8_t> m, uint32_t s)
{
    set_serial(m, s);
    return m;
}

// Seventy-two distinct bytes 0x01 to 0x48, so a payload shifted or cut by any amount no longer
// compares equal; 72 is 0x48, the length word in the SendEvent row.
std::vector<uint8_t> event_bytes()
{
    std::vector<uint8_t> ev(72);
    for (size_t i = 0; i < ev.size(); ++i)
        ev[i] = static_cast<uint8_t>(i + 1);
    return ev;
}

// Worked sizes: a header is size, serial, type; requests add instance, method, flags (24 bytes),
// responses add request, result, new instance (28 with the terminator). SendEvent is 24 + 8 block
// header + 72 payload + 4 terminator = 108 = 0x6c. Call with five bytes is 24 + 12 + 12 + 8 + 8
// (five padded to eight) + 4 = 68, so block padding counts in the size. Super IComa is 12 + 6 = 18
// but takes 20 bytes.
std::vector<LayoutCase> layout_cases()
{
    const auto ev = event_bytes();
    const uint8_t five[5] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
    std::string event_hex;
    // The 72 event bytes are spelled out as hex so the SendEvent row can state its payload
    // literally.
    for (uint8_t b : ev) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", b);
        event_hex += buf;
    }
    return {
        {"super IDiVine", serial(Builder::super("IDiVine").finish(), 0),
         hex("14000000 00000000 00000000 49446956696e6500"), 20},
        {"super IFusionDale", serial(Builder::super("IFusionDale").finish(), 7),
         hex("18000000 07000000 00000000 4946757369 6f6e44616c6500"), 24},
        {"super with stream padding", serial(Builder::super("IComa").finish(), 1),
         hex("12000000 01000000 00000000 49436f6d6100 0000"), 18},
        {"SendEvent request", serial(Builder::request(1, 3, kRespond).data(ev).finish(), 1),
         hex("6c000000 01000000 01000000 01000000 03000000 01000000"
             "04000000 48000000" + event_hex + "00000000"),
         108},
        {"Call request, 5 bytes",
         serial(Builder::request(3, 5, kRespond).uint32(16).uint32(5).odata(five, 5).finish(), 4),
         hex("44000000 04000000 01000000 03000000 05000000 01000000"
             "03000000 04000000 10000000"
             "03000000 04000000 05000000"
             "05000000 05000000 a1a2a3a4a5000000"
             "00000000"),
         68},
        {"Call request, NULL argument",
         serial(Builder::request(3, 5, kRespond).uint32(2).uint32(0).odata(nullptr, 0).finish(), 9),
         hex("3c000000 09000000 01000000 03000000 05000000 01000000"
             "03000000 04000000 02000000"
             "03000000 04000000 00000000"
             "05000000 00000000"
             "00000000"),
         60},
        {"EnterComa request",
         serial(Builder::request(1, 5, kRespond).string("IPC_kvApi").finish(), 1),
         hex("30000000 01000000 01000000 01000000 05000000 01000000"
             "06000000 0a000000 4950435f6b7641706900 0000"
             "00000000"),
         48},
        {"Listen request", serial(Builder::request(3, 8, kRespond).uint32(2).id(1).finish(), 3),
         hex("34000000 03000000 01000000 03000000 08000000 01000000"
             "03000000 04000000 02000000"
             "01000000 04000000 01000000"
             "00000000"),
         52},
        {"Release request", serial(Builder::request(2, 2, 0).finish(), 6),
         hex("1c000000 06000000 01000000 02000000 02000000 00000000 00000000"), 28},
        {"empty response", serial(Builder::response(0, 0, 1).finish(), 0),
         hex("1c000000 00000000 02000000 00000000 00000000 01000000 00000000"), 28},
        {"refusing response", serial(Builder::response(4, 7, 0).finish(), 2),
         hex("1c000000 02000000 02000000 04000000 07000000 00000000 00000000"), 28},
        {"Call response with data and INT",
         serial(Builder::response(4, 0, 0).data(std::span(five, 3)).int32(-2).finish(), 5),
         hex("34000000 05000000 02000000 04000000 00000000 00000000"
             "04000000 03000000 a1a2a300"
             "02000000 04000000 feffffff"
             "00000000"),
         52},
    };
}

}  // namespace

TEST(CodecLayout, BuilderWritesTheStatedBytes)
{
    for (const auto &c : layout_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.expected);
        // The size word is read from the first four bytes, so a shorter expected vector must stop
        // the case here rather than read past it.
        ASSERT_GE(c.expected.size(), 4u);
        EXPECT_EQ(get_u32(c.expected.data()), c.size);
        // For example IComa: size 18, 20 bytes on the wire.
        EXPECT_EQ(c.expected.size(), align4(c.size));
    }
}

// 60 is the 24-byte header, two uint blocks of 12, the odata block header of 8 and the 4-byte
// terminator; n is padded to four, so n = 5 gives 68, matching the table's Call row.
TEST(CodecLayout, CallRequestIs60PlusAlignedLength)
{
    std::vector<uint8_t> arg(17348, 0x5a);
    for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 8u, 999u, 17348u}) {
        auto b = Builder::request(3, 5, kRespond).uint32(1).uint32(n).odata(arg.data(), n);
        // message_size is known before finish and must agree with the byte count finish produces.
        EXPECT_EQ(b.message_size(), 60 + align4(n)) << n;
        EXPECT_EQ(b.finish().size(), 60 + align4(n)) << n;
    }
    // The largest Call argument under the message limit.
    auto largest = Builder::request(3, 5, kRespond).uint32(1).uint32(17348).odata(arg.data(), 17348);
    // 60 + 17348 (already a multiple of four) lands exactly on kMaxMessageSize, and the decode
    // below shows the limit itself is accepted.
    EXPECT_EQ(largest.message_size(), kMaxMessageSize);
    EXPECT_EQ(decode_exact(largest.finish()).status, DecodeStatus::Ok);
}

TEST(CodecDecode, EveryStatedLayoutDecodesBack)
{
    for (const auto &c : layout_cases()) {
        SCOPED_TRACE(c.name);
        auto r = decode_exact(c.expected);
        ASSERT_EQ(r.status, DecodeStatus::Ok) << (r.error ? r.error : "");
        // consumed includes trailing padding: 20 for the 18-byte IComa super.
        EXPECT_EQ(r.consumed, c.expected.size());
        EXPECT_EQ(r.message.size, c.size);
        EXPECT_EQ(r.message.serial, get_u32(&c.expected[4]));
        // Every proper prefix is incomplete, never an error and never a message.
        for (size_t n = 0; n < c.expected.size(); ++n) {
            auto part = decode_exact(std::vector<uint8_t>(c.expected.begin(), c.expected.begin() + n));
            EXPECT_EQ(part.status, DecodeStatus::NeedMore) << "prefix " << n;
        }
    }
}

TEST(CodecDecode, FieldsAndBlocksRoundTrip)
{
    const auto ev = event_bytes();
    // kAsync together with kRespond must come back as one flags word.
    auto send = decode_exact(serial(Builder::request(1, 3, kRespond | kAsync).data(ev).finish(), 42));
    ASSERT_EQ(send.status, DecodeStatus::Ok);
    EXPECT_EQ(send.message.type, MsgType::Request);
    EXPECT_EQ(send.message.serial, 42u);
    EXPECT_EQ(send.message.instance, 1u);
    EXPECT_EQ(send.message.method, 3u);
    EXPECT_EQ(send.message.flags, kRespond | kAsync);
    ASSERT_EQ(send.message.blocks.size(), 1u);
    EXPECT_EQ(send.message.blocks[0].type, BlockType::Data);
    EXPECT_EQ(std::vector<uint8_t>(send.message.blocks[0].payload.begin(),
                                   send.message.blocks[0].payload.end()),
              ev);

    auto resp = decode_exact(
        Builder::response(17, 29, 5).id(9).int32(-7).uint32(0xfffffffe).odata(nullptr, 0).string("x").finish());
    ASSERT_EQ(resp.status, DecodeStatus::Ok);
    EXPECT_EQ(resp.message.type, MsgType::Response);
    EXPECT_EQ(resp.message.request, 17u);
    EXPECT_EQ(resp.message.result, 29u);
    EXPECT_EQ(resp.message.new_instance, 5u);
    const auto &b = resp.message.blocks;
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[0].type, BlockType::Id);
    EXPECT_EQ(b[0].u32(), 9u);
    EXPECT_EQ(b[1].s32(), -7);
    EXPECT_EQ(b[2].u32(), 0xfffffffeu);
    EXPECT_EQ(b[3].type, BlockType::OData);
    EXPECT_TRUE(b[3].payload.empty());
    EXPECT_EQ(b[4].str(), "x");

    auto sup = decode_exact(Builder::super("IFusionDale").finish());
    ASSERT_EQ(sup.status, DecodeStatus::Ok);
    EXPECT_EQ(sup.message.type, MsgType::Super);
    EXPECT_EQ(sup.message.name, "IFusionDale");
}

TEST(CodecDecode, StalePaddingIsIgnoredAndMessagesFollowEachOther)
{
    // Padding bytes of a real peer are not cleared.
    auto a = hex("12000000 00000000 00000000 49436f6d6100 ffff");
    auto b = hex("1c000000 01000000 02000000 00000000 00000000 01000000 00000000");
    // c is 40 bytes: request header 24, a data block header with length 1, one word holding 0x07
    // and three stale ee bytes, then the terminator.
    auto c = hex("28000000 02000000 01000000 01000000 00000000 00000000"
                 "04000000 01000000 07eeeeee 00000000");
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), c.begin(), c.end());

    auto r1 = decode_exact(stream);
    ASSERT_EQ(r1.status, DecodeStatus::Ok);
    EXPECT_EQ(r1.message.name, "IComa");
    EXPECT_EQ(r1.consumed, 20u);
    // Each decode sees only the bytes after the previous message, in a buffer of its own exact
    // size, so reading too far would run off the allocation.
    auto rest = std::vector<uint8_t>(stream.begin() + 20, stream.end());
    auto r2 = decode_exact(rest);
    ASSERT_EQ(r2.status, DecodeStatus::Ok);
    EXPECT_EQ(r2.message.new_instance, 1u);
    // r2.consumed is 28, the response's whole size.
    rest.erase(rest.begin(), rest.begin() + static_cast<long>(r2.consumed));
    auto r3 = decode_exact(rest);
    ASSERT_EQ(r3.status, DecodeStatus::Ok);
    ASSERT_EQ(r3.message.blocks.size(), 1u);
    EXPECT_EQ(r3.message.blocks[0].payload.size(), 1u);
    EXPECT_EQ(r3.message.blocks[0].payload[0], 0x07);
    // The last message ends exactly at the end of the stream, padding included.
    EXPECT_EQ(r3.consumed, rest.size());
}

TEST(CodecDecode, LargestMessageIsAcceptedOneMoreIsNot)
{
    // 36 is the request header 24 + data block header 8 + terminator 4, so the size word is
    // exactly kMaxMessageSize with no padding needed.
    std::vector<uint8_t> payload(kMaxMessageSize - 36, 1);
    auto m = Builder::request(1, 3, kRespond).data(payload).finish();
    ASSERT_EQ(get_u32(m.data()), kMaxMessageSize);
    EXPECT_EQ(decode_exact(m).status, DecodeStatus::Ok);

    // One more byte pads the payload to the next multiple of four, putting the size word four
    // above the limit.
    payload.push_back(1);
    auto big = Builder::request(1, 3, kRespond).data(payload).finish();
    EXPECT_EQ(decode_exact(big).status, DecodeStatus::Malformed);
    // Refused from the header alone, before the body has arrived.
    EXPECT_EQ(decode_exact(std::vector<uint8_t>(big.begin(), big.begin() + 4)).status,
              DecodeStatus::Malformed);
}

TEST(CodecDecode, MalformedInputIsRefused)
{
    struct Bad {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // Rows with a bad size word carry only twelve bytes yet must be Malformed rather than
    // NeedMore, so the header is judged before any body is awaited. 0x4401 is one over the limit;
    // the length 0xfffffff0 would wrap a 32-bit offset once added or padded; in the terminator
    // row, one data byte padded to four swallows the last word.
    const std::vector<Bad> table = {
        {"size 0", hex("00000000 00000000 01000000")},
        {"size 11", hex("0b000000 00000000 01000000")},
        {"size negative", hex("ffffffff 00000000 01000000")},
        {"size above the limit", hex("01440000 00000000 01000000")},
        {"unknown message type 3", hex("1c000000 00000000 03000000 00000000 00000000 00000000 00000000")},
        {"unknown message type huge", hex("1c000000 00000000 ffffffff 00000000 00000000 00000000 00000000")},
        {"super without a name", hex("0c000000 00000000 00000000")},
        {"super name without zero", hex("10000000 00000000 00000000 41424344")},
        {"request without terminator (size 24)", hex("18000000 00000000 01000000 01000000 03000000 01000000")},
        {"response below 28", hex("19000000 00000000 02000000 00000000 00000000 00000000 00000000")},
        {"request: block list runs into the end",
         hex("24000000 00000000 01000000 01000000 03000000 01000000 03000000 04000000 05000000")},
        {"request: data length past the message",
         hex("28000000 00000000 01000000 01000000 03000000 01000000 04000000 64000000 00000000 00000000")},
        {"request: block length near 2^32",
         hex("28000000 00000000 01000000 01000000 03000000 01000000 04000000 f0ffffff 00000000 00000000")},
        {"request: block header cut by the size",
         hex("20000000 00000000 01000000 01000000 03000000 01000000 04000000 00000000")},
        {"request: padding of the last block eats the terminator",
         hex("24000000 00000000 01000000 01000000 03000000 01000000 04000000 01000000 07000000")},
        {"uint of length 3",
         hex("24000000 00000000 01000000 01000000 03000000 01000000 03000000 03000000 05000000 00000000")},
        {"id of length 8",
         hex("2c000000 00000000 01000000 01000000 03000000 01000000 01000000 08000000 05000000 00000000 00000000")},
        {"int of length 0", hex("24000000 00000000 02000000 00000000 00000000 00000000 02000000 00000000 00000000")},
        {"data of length 0", hex("24000000 00000000 02000000 00000000 00000000 00000000 04000000 00000000 00000000")},
        {"string without zero",
         hex("24000000 00000000 01000000 01000000 05000000 01000000 06000000 03000000 61626300 00000000")},
        {"string of length 0",
         hex("24000000 00000000 01000000 01000000 05000000 01000000 06000000 00000000 00000000")},
        {"unknown block type",
         hex("24000000 00000000 01000000 01000000 05000000 01000000 07000000 00000000 00000000")},
        {"response: data past the message",
         hex("28000000 00000000 02000000 00000000 00000000 00000000 04000000 05000000 01020304 00000000")},
    };
    for (const auto &bad : table) {
        SCOPED_TRACE(bad.name);
        auto r = decode_exact(bad.bytes);
        EXPECT_EQ(r.status, DecodeStatus::Malformed);
        EXPECT_NE(r.error, nullptr);
        // A refusal must name a reason and consume nothing.
        EXPECT_EQ(r.consumed, 0u);
    }
}

TEST(CodecDecode, TrailingBytesAfterTheTerminatorAreIgnored)
{
    // The block list ends at its terminator; anything the size still covers
    // is not read.
    auto m = hex("24000000 00000000 02000000 03000000 00000000 00000000 00000000 aaaaaaaa bbbbbbbb");
    auto r = decode_exact(m);
    ASSERT_EQ(r.status, DecodeStatus::Ok);
    EXPECT_TRUE(r.message.blocks.empty());
    // 36 is the whole size, not the 28 bytes up to the terminator, so the next message starts
    // after the two ignored words.
    EXPECT_EQ(r.consumed, 36u);
}

TEST(CodecBuilder, SerialIsPatchedInPlace)
{
    auto m = Builder::request(1, 3, kRespond).finish();
    // The serial is bytes 4 to 7, read back little-endian by get_u32 as in every hex layout above.
    set_serial(m, 0x01020304);
    EXPECT_EQ(get_u32(&m[4]), 0x01020304u);
    std::vector<uint8_t> tiny(3, 0);
    set_serial(tiny, 5);  // too short for a header: left alone
    EXPECT_EQ(tiny, std::vector<uint8_t>(3, 0));
}
