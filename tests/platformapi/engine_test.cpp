// The call engine on the real rows that hold one member of every kind
// (kvApi, plfapiinfra and plfapiconn, through libkestrel), against the
// simulator over loopback: the request bytes the component receives, the
// copy-back from scripted replies, the pointers that may and may not be
// NULL, hooks, failures. Each row's case is here and in no module's test.
#include <kvApi_client.h>
#include <kvApi_interface.h>
#include <plfapiconn_client.h>
#include <plfapiinfra_client.h>
#include <plfapiinfra_interface.h>

#include "plf_test_support.h"

#include <array>
#include <functional>
#include <numeric>

using namespace plftest;

namespace {

// A method as the simulator sees it: its component and number.
struct Row {
    const char *component;
    uint32_t number;
};

const Row kGetSize{kInfra, 318};         // plfapiinfra_vidstor_GetSize
const Row kFinish{kInfra, 135};          // plfapiinfra_isha_Finish
const Row kSignalStrength{kInfra, 221};  // plfapiinfra_net2_WifiGetEffectiveSignalStrength
const Row kMacAddress{kInfra, 226};      // plfapiinfra_net2_WifiGetMacAddress
const Row kCrypt{kInfra, 71};            // plfapiinfra_crypt_Crypt
const Row kUartDisable{kInfra, 268};     // plfapiinfra_uartprint_Disable
const Row kUartEnable{kInfra, 269};      // plfapiinfra_uartprint_Enable
const Row kGetSwVersion{kInfra, 92};     // plfapiinfra_evlogctr_GetSwVersion
const Row kGetPixels{kKalvane, 4};       // kvApi_kv_GlowGetPixelArray
const Row kSetPixels{kKalvane, 10};      // kvApi_kv_GlowSetPixelArray
const Row kGetUrl{kConn, 92};            // plfapiconn_urlsrcvid_GetUrl
const Row kIshaFinish{kInfra, 135};      // plfapiinfra_isha_Finish
const Row kNetSignalStrength{kInfra, 179};  // plfapiinfra_net_WifiGetEffectiveSignalStrength
const Row kGetKey{kInfra, 183};          // plfapiinfra_net_WifiGetKey
const Row kBufferedMsg{kInfra, 46};      // plfapiinfra_cecctrl_GetBufferedMsg
const Row kPartitionMounted{kInfra, 101};  // plfapiinfra_fops_IsPartitionMounted
const Row kStore{kInfra, 258};           // plfapiinfra_secsto_Store
const Row kGetIntensity{kInfra, 142};    // plfapiinfra_led_GetIntensity
const Row kSetIntensity{kInfra, 147};    // plfapiinfra_led_SetIntensity
const Row kAspectRatio{kConn, 19};       // plfapiconn_imgdec_GetOrgImageAspectRatio
const Row kSlaveEnable{kInfra, 129};     // plfapiinfra_i2cc_SlaveEnable
const Row kPacketLength{kInfra, 73};     // plfapiinfra_dbbrwse_GetPacketLength
const Row kGetAvType{kConn, 31};         // plfapiconn_md_GetAvType

enum class Buffer { Kalvane, Infra, Conn };

void clear_hooks()
{
    kvApi_RegisterHookGlobal(nullptr);
    kvApi_RegisterHook_kv(nullptr);
    plfapiinfra_RegisterHookGlobal(nullptr);
    plfapiinfra_RegisterHook_vidstor(nullptr);
    plfapiinfra_RegisterHook_led(nullptr);
}

void exit_all()
{
    kvApi_Exit();
    plfapiinfra_Exit();
    plfapiconn_Exit();
}

class EngineTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_EQ(kvApi_Init(0, nullptr), 0);
        ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
        ASSERT_EQ(plfapiconn_Init(0, nullptr), 0);
        Sim().clear_records();
        Hooks().clear(8);
    }
    void TearDown() override
    {
        exit_all();
        clear_hooks();
        SimTest::TearDown();
    }

    // The one call the simulator received since the last clear.
    tvsim::CallRecord only_call(const Row &row)
    {
        auto calls = Sim().calls();
        EXPECT_EQ(calls.size(), 1u);
        if (calls.empty())
            return {};
        EXPECT_EQ(calls.back().component, row.component);
        EXPECT_EQ(calls.back().method, row.number);
        EXPECT_EQ(calls.back().length, calls.back().data.size());
        Sim().clear_records();
        return calls.back();
    }

    void reply(const Row &row, Bytes bytes, int32_t ret_val = 0)
    {
        Sim().set_reply(row.component, row.number, tvsim::Reply{0, ret_val, std::move(bytes)});
    }

    void expect_no_call()
    {
        EXPECT_TRUE(Sim().calls().empty());
        EXPECT_TRUE(Hooks().calls().empty());
    }

    // Leaves the calling thread's buffer of one module holding 0xEE from
    // offset 12 (28 for kvApi) to 1036 at least.
    void prime(Buffer which)
    {
        const std::string text(1024, '\xEE');
        switch (which) {
        case Buffer::Infra:  // in str @8: the tail begins at 12
            plfapiinfra_evlogctr_SetSwVersion(0, text.c_str());
            break;
        case Buffer::Conn:  // the reply leaves 0xEE everywhere, the out at 12 included
            reply(kGetAvType, Bytes(16 + text.size() + 1, 0xEE));
            plfapiconn_md_GetAvType(0, text.c_str(), nullptr);
            break;
        case Buffer::Kalvane: {  // three in arrays from 28
            const std::vector<uint32_t> a(86, 0xEEEEEEEEu);
            kvApi_kv_GlowSetPixelArray(0, 0, 86, a.data(), a.data(), a.data());
            break;
        }
        }
        Sim().clear_records();
    }
};

TEST_F(EngineTest, ScalarOutsAndU64ComeBackFromTheReply)
{
    Bytes r(20, 0);
    uint64_t big = 0x1122334455667788ull;
    std::memcpy(r.data() + 8, &big, 8);
    put32(r, 16, 0xAABBCCDD);
    reply(kGetSize, r, 42);

    unsigned long long size = 0;
    unsigned int other = 0;
    EXPECT_EQ(plfapiinfra_vidstor_GetSize(7, &size, &other), 42);
    EXPECT_TRUE(Pattern(20).u32(4, 7).matches(only_call(kGetSize).data));
    EXPECT_EQ(size, big);
    EXPECT_EQ(other, 0xAABBCCDDu);

    // NULL outs: the same request, nothing copied back.
    EXPECT_EQ(plfapiinfra_vidstor_GetSize(8, nullptr, nullptr), 42);
    EXPECT_TRUE(Pattern(20).u32(4, 8).matches(only_call(kGetSize).data));
}

TEST_F(EngineTest, RecordOutIsCopiedWhole)
{
    Bytes r(28, 0);
    std::iota(r.begin() + 8, r.end(), 1);
    reply(kFinish, r);
    std::array<uint8_t, 24> rec{};
    rec.fill(0x55);
    plfapiinfra_isha_Finish(3, rec.data());
    EXPECT_TRUE(Pattern(28).u32(4, 3).matches(only_call(kFinish).data));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(rec[i], i + 1);
    for (int i = 20; i < 24; ++i)
        EXPECT_EQ(rec[i], 0x55) << "written beyond the 20 bytes at " << i;
}

TEST_F(EngineTest, BlockOutIsCopiedWholeWhateverItsBytes)
{
    Bytes r(44, 0);
    const Bytes version = pattern(33, 0x41);  // no zero among them
    std::copy(version.begin(), version.end(), r.begin() + 8);
    reply(kGetSwVersion, r);
    Bytes out(36, 0xEE);
    plfapiinfra_evlogctr_GetSwVersion(1, out.data());
    EXPECT_TRUE(Pattern(44).u32(4, 1).matches(only_call(kGetSwVersion).data));
    EXPECT_EQ(slice(out, 0, 33), version);
    EXPECT_EQ(slice(out, 33, 3), Bytes(3, 0xEE));
}

TEST_F(EngineTest, InoutScalarIsSentAndStoredBack)
{
    Bytes r(12, 0);
    put32(r, 8, 9);
    reply(kSignalStrength, r, 1);
    unsigned int v = 5;
    EXPECT_EQ(plfapiinfra_net2_WifiGetEffectiveSignalStrength(1, &v), 1);
    EXPECT_TRUE(Pattern(12).u32(4, 1).u32(8, 5).matches(only_call(kSignalStrength).data));
    EXPECT_EQ(v, 9u);
}

TEST_F(EngineTest, CharFieldIsBoundedAndTerminated)
{
    struct Case {
        std::string field;  // what the reply holds in bytes 8 to 27
        std::string text;   // what the caller gets
    } cases[] = {
        {std::string("00:11:22:33:44:55\0", 18), "00:11:22:33:44:55"},
        {std::string("0123456789012345678\0", 20), "0123456789012345678"},
        {std::string(20, 'A'), std::string(19, 'A')},  // no zero within the field
        {std::string("\0BCD", 4), ""},
    };
    for (const Case &c : cases) {
        Bytes r(28, 'Z');
        std::memcpy(r.data() + 8, c.field.data(), c.field.size());
        reply(kMacAddress, r);
        char out[24];
        std::memset(out, '#', sizeof out);
        plfapiinfra_net2_WifiGetMacAddress(2, out);
        EXPECT_TRUE(Pattern(28).u32(4, 2).matches(only_call(kMacAddress).data));
        EXPECT_EQ(std::string(out), c.text);
        EXPECT_EQ(std::string(out + 20, 4), "####") << "wrote past the 20-byte field";
    }
    plfapiinfra_net2_WifiGetMacAddress(2, nullptr);  // NULL: no copy, still a call
    only_call(kMacAddress);
}

TEST_F(EngineTest, InlineBlocksInAndInout)
{
    std::array<uint8_t, 256> in{}, io{};
    for (int i = 0; i < 256; ++i) {
        in[i] = uint8_t(i);
        io[i] = uint8_t(255 - i);
    }
    Bytes r(524, 0);
    for (int i = 0; i < 256; ++i)
        r[264 + i] = uint8_t(i ^ 0x5A);
    put32(r, 520, 77);
    reply(kCrypt, r, 3);
    unsigned int out = 0;
    EXPECT_EQ(plfapiinfra_crypt_Crypt(9, in.data(), io.data(), &out), 3);
    Pattern expect(524);
    expect.u32(4, 9).bytes(8, in.data(), 256);
    std::array<uint8_t, 256> io_sent{};
    for (int i = 0; i < 256; ++i)
        io_sent[i] = uint8_t(255 - i);
    expect.bytes(264, io_sent.data(), 256);
    EXPECT_TRUE(expect.matches(only_call(kCrypt).data));
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(io[i], uint8_t(i ^ 0x5A));
    EXPECT_EQ(out, 77u);

    // A NULL out word still sends the whole request.
    EXPECT_EQ(plfapiinfra_crypt_Crypt(9, in.data(), io.data(), nullptr), 3);
    EXPECT_EQ(only_call(kCrypt).data.size(), 524u);
}

// A required pointer that is NULL makes no call and reports no hook: the
// pointers whose bytes go in (rec, blk, inout scalars), the length pointers,
// and those the notes of the table call required.
TEST_F(EngineTest, RequiredNullPointerMakesNoCall)
{
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    Bytes block(256, 0), rec(32, 0), buf(16, 0);
    unsigned int word = 0;
    const std::vector<std::pair<const char *, std::function<int()>>> cases = {
        {"crypt_Crypt p2", [&] { return plfapiinfra_crypt_Crypt(1, nullptr, block.data(), &word); }},
        {"crypt_Crypt p3", [&] { return plfapiinfra_crypt_Crypt(1, block.data(), nullptr, &word); }},
        {"dbbrwse_GetPacket p1", [&] { return plfapiinfra_dbbrwse_GetPacket(nullptr, "t", buf.data(), 4, buf.data(), 4); }},
        {"dbbrwse_GetPacketLength p1",
         [&] { return plfapiinfra_dbbrwse_GetPacketLength(nullptr, "t", buf.data(), 4, &word); }},
        {"dbtfci_GetId p3", [&] { return plfapiinfra_dbtfci_GetId(1, buf.data(), nullptr, &word); }},
        {"secsto_Load p2", [&] { return plfapiinfra_secsto_Load("name", nullptr, &word, &word); }},
        {"net2_WifiGetWpsModeWifiDevice p3", [&] { return plfapiinfra_net2_WifiGetWpsModeWifiDevice(1, 2, nullptr); }},
        {"net2_WifiGetEffectiveSignalStrength p2", [&] { return plfapiinfra_net2_WifiGetEffectiveSignalStrength(1, nullptr); }},
        {"net_WifiGetKey p3", [&] { return plfapiinfra_net_WifiGetKey(1, buf.data(), nullptr); }},
        {"net2_WifiGetKey p3", [&] { return plfapiinfra_net2_WifiGetKey(1, buf.data(), nullptr); }},
        {"bffs_Read p4", [&] { return plfapiinfra_bffs_Read(1, 2, buf.data(), nullptr, &word); }},
        {"bffs_Write p4", [&] { return plfapiinfra_bffs_Write(1, 2, buf.data(), nullptr, &word); }},
        {"cecctrl_GetOSDName p3", [&] { return plfapiinfra_cecctrl_GetOSDName(1, buf.data(), nullptr); }},
        {"cecctrl_GetDeviceVendorID p3", [&] { return plfapiinfra_cecctrl_GetDeviceVendorID(1, buf.data(), nullptr); }},
        {"cecctrl_GetBufferedMsg p3", [&] { return plfapiinfra_cecctrl_GetBufferedMsg(1, buf.data(), nullptr); }},
    };
    for (const auto &[name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), 0);
    }
    expect_no_call();
}

// The pointers that are not required may be NULL: the call is made with the
// full request, and nothing is read or written through them.
TEST_F(EngineTest, PointersThatAreNotRequiredMayBeNull)
{
    Bytes rec(32, 0);
    unsigned int len = 4;
    unsigned char count = 4;
    struct Case {
        const char *name;
        Row row;
        size_t size;
        std::function<int()> call;
    };
    const Case cases[] = {
        // An out in net, an inout in net2.
        {"net_WifiGetEffectiveSignalStrength p2", kNetSignalStrength, 12,
         [] { return plfapiinfra_net_WifiGetEffectiveSignalStrength(1, nullptr); }},
        // An inout array is copied in and back only when given.
        {"i2cc_SlaveEnable p3", kSlaveEnable, 24 + 8, [] { return plfapiinfra_i2cc_SlaveEnable(1, 2, nullptr, 8, nullptr); }},
        {"evlogctr_GetSwVersion p2", kGetSwVersion, 44, [] { return plfapiinfra_evlogctr_GetSwVersion(1, nullptr); }},
        {"isha_Finish p2", kIshaFinish, 28, [] { return plfapiinfra_isha_Finish(1, nullptr); }},
        // The arrays themselves, beside their length pointers and strings.
        {"net_WifiGetKey p2", kGetKey, 16 + 4, [&] { return plfapiinfra_net_WifiGetKey(1, nullptr, &len); }},
        {"cecctrl_GetBufferedMsg p2", kBufferedMsg, 16 + 4, [&] { return plfapiinfra_cecctrl_GetBufferedMsg(1, nullptr, &count); }},
        {"dbbrwse_GetPacketLength p2 p3 p5", kPacketLength, 52 + 1,
         [&] { return plfapiinfra_dbbrwse_GetPacketLength(rec.data(), nullptr, nullptr, 0, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sim().set_reply(c.row.component, c.row.number, tvsim::Reply{0, 3, std::nullopt});
        EXPECT_EQ(c.call(), 3);
        EXPECT_EQ(only_call(c.row).data.size(), c.size);
    }
}

TEST_F(EngineTest, NoParameterSendsTheReservedWordAlone)
{
    const std::pair<Row, int (*)()> cases[] = {{kUartDisable, plfapiinfra_uartprint_Disable},
                                               {kUartEnable, plfapiinfra_uartprint_Enable}};
    for (const auto &[row, stub] : cases) {
        SCOPED_TRACE(row.number);
        Sim().set_reply(kInfra, row.number, tvsim::Reply{0, 11, std::nullopt});
        EXPECT_EQ(stub(), 11);
        EXPECT_EQ(only_call(row).data.size(), 4u);
    }
}

TEST_F(EngineTest, ArraysByCountPointerMembersAndPlaces)
{
    std::array<uint32_t, 3> a{}, c{};
    // Count 0: a 28-byte request; non-NULL arrays point at 28, NULL is 0.
    kvApi_kv_GlowGetPixelArray(1, 2, 0, a.data(), nullptr, c.data());
    EXPECT_TRUE(Pattern(28).u32(4, 1).u32(8, 2).u32(12, 0).u32(16, 28).u32(20, 0).u32(24, 28)
                    .matches(only_call(kGetPixels).data));

    // Count 3: the arrays' places are 28, 40 and 52, and each array is copied
    // from its own place even when the reply changes the pointer members.
    Bytes r(64, 0);
    for (int i = 0; i < 9; ++i)
        put32(r, 28 + 4 * i, 100 + i);
    put32(r, 16, 0);
    put32(r, 20, 52);
    put32(r, 24, 0xFFFFFFFF);
    reply(kGetPixels, r);
    std::array<uint32_t, 4> x{}, y{}, z{};
    x[3] = y[3] = z[3] = 0xCAFE;
    kvApi_kv_GlowGetPixelArray(1, 2, 3, x.data(), y.data(), z.data());
    EXPECT_TRUE(Pattern(64).u32(12, 3).u32(16, 28).u32(20, 40).u32(24, 52).matches(only_call(kGetPixels).data));
    EXPECT_EQ(x, (std::array<uint32_t, 4>{100, 101, 102, 0xCAFE}));
    EXPECT_EQ(y, (std::array<uint32_t, 4>{103, 104, 105, 0xCAFE}));
    EXPECT_EQ(z, (std::array<uint32_t, 4>{106, 107, 108, 0xCAFE}));
}

TEST_F(EngineTest, InArraysAreCopiedIntoTheTailAndNullOnesReserveTheirRoom)
{
    const uint32_t a[2] = {1, 2}, c[2] = {5, 6};
    kvApi_kv_GlowSetPixelArray(7, 8, 2, a, nullptr, c);
    EXPECT_TRUE(Pattern(52).u32(4, 7).u32(8, 8).u32(12, 2).u32(16, 28).u32(20, 0).u32(24, 44)
                    .bytes(28, a, 8).bytes(44, c, 8).matches(only_call(kSetPixels).data));
}

TEST_F(EngineTest, LengthBehindA32BitPointer)
{
    // The caller's length sizes the request and the copy; the reply's member
    // at 12 is stored back afterwards.
    Bytes r(21, 0);
    for (int i = 0; i < 5; ++i)
        r[16 + i] = uint8_t(0xA0 + i);
    put32(r, 12, 77);
    reply(kGetKey, r, 2);
    uint8_t key[6];
    std::memset(key, 0, sizeof key);
    unsigned int len = 5;
    EXPECT_EQ(plfapiinfra_net_WifiGetKey(3, key, &len), 2);
    EXPECT_TRUE(Pattern(21).u32(4, 3).u32(8, 16).u32(12, 5).matches(only_call(kGetKey).data));
    EXPECT_EQ(key[4], 0xA4);
    EXPECT_EQ(key[5], 0);
    EXPECT_EQ(len, 77u);

    // Length 0: 16 bytes, no key bytes, the length still comes back.
    r.assign(16, 0);
    put32(r, 12, 9);
    reply(kGetKey, r);
    len = 0;
    key[0] = 0x11;
    plfapiinfra_net_WifiGetKey(3, key, &len);
    EXPECT_TRUE(Pattern(16).u32(8, 16).u32(12, 0).matches(only_call(kGetKey).data));
    EXPECT_EQ(key[0], 0x11);
    EXPECT_EQ(len, 9u);

    // A NULL array: member 0, its room still counted, the length still comes back.
    r.assign(21, 0xA5);
    put32(r, 12, 9);
    reply(kGetKey, r);
    len = 5;
    plfapiinfra_net_WifiGetKey(3, nullptr, &len);
    EXPECT_TRUE(Pattern(21).u32(8, 0).u32(12, 5).matches(only_call(kGetKey).data));
    EXPECT_EQ(len, 9u);
}

TEST_F(EngineTest, LengthBehindAn8BitPointer)
{
    prime(Buffer::Infra);
    Bytes r(271, 0);
    for (int i = 0; i < 255; ++i)
        r[16 + i] = uint8_t(i);
    r[12] = 17;
    reply(kBufferedMsg, r);
    Bytes msg(256, 0xCC);
    unsigned char count = 255;
    plfapiinfra_cecctrl_GetBufferedMsg(1, msg.data(), &count);
    // The 8-bit member at 12; bytes 13 to 15 are not written.
    EXPECT_TRUE(Pattern(271).u32(4, 1).u32(8, 16).u8(12, 255).fill(13, 3, 0xEE).matches(only_call(kBufferedMsg).data));
    EXPECT_EQ(slice(msg, 0, 255), slice(r, 16, 255));
    EXPECT_EQ(msg[255], 0xCC);
    EXPECT_EQ(count, 17);

    // A NULL buffer: member 0, no copy, the count still stored.
    r.assign(16, 0);
    r[12] = 3;
    reply(kBufferedMsg, r);
    count = 0;
    plfapiinfra_cecctrl_GetBufferedMsg(1, nullptr, &count);
    EXPECT_TRUE(Pattern(16).u32(8, 0).u8(12, 0).matches(only_call(kBufferedMsg).data));
    EXPECT_EQ(count, 3);
}

TEST_F(EngineTest, StringsInTheTail)
{
    struct Case {
        const char *name;
        Pattern request;
    } cases[] = {
        {nullptr, Pattern(17).u32(4, 1).u32(8, 0)},
        {"usb0", Pattern(21).u32(4, 1).u32(8, 16).str(16, "usb0")},
        {"", Pattern(17).u32(4, 1).u32(8, 16).u8(16, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        Bytes r(21, 0);
        put32(r, 12, 1);
        reply(kPartitionMounted, r);
        unsigned int mounted = 0;
        plfapiinfra_fops_IsPartitionMounted(1, c.name, &mounted);
        EXPECT_TRUE(c.request.matches(only_call(kPartitionMounted).data));
        EXPECT_EQ(mounted, 1u);  // the out between the string's member and its bytes
    }
}

TEST_F(EngineTest, StringThenArrayOnAnyBoundary)
{
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    Bytes r(33, 0);
    put32(r, 20, 0x5u);
    reply(kStore, r);
    unsigned int out = 0;
    plfapiinfra_secsto_Store("abc", 5, data, 6, &out);
    EXPECT_TRUE(Pattern(33).u32(4, 24).u32(8, 5).u32(12, 28).u32(16, 6).str(24, "abc").bytes(28, data, 5)
                    .matches(only_call(kStore).data));
    EXPECT_EQ(out, 5u);
    plfapiinfra_secsto_Store(nullptr, 5, data, 6, nullptr);
    EXPECT_TRUE(Pattern(30).u32(4, 0).u32(12, 25).bytes(25, data, 5).matches(only_call(kStore).data));
    // A NULL array still reserves its room; a zero-length one has a place.
    plfapiinfra_secsto_Store("ab", 4, nullptr, 0, nullptr);
    EXPECT_TRUE(Pattern(31).u32(4, 24).u32(12, 0).str(24, "ab").matches(only_call(kStore).data));
    plfapiinfra_secsto_Store("ab", 0, data, 0, nullptr);
    EXPECT_TRUE(Pattern(27).u32(12, 27).matches(only_call(kStore).data));
}

TEST_F(EngineTest, NarrowMembers)
{
    prime(Buffer::Infra);
    plfapiinfra_led_SetIntensity(1, 2, 0xAB);
    EXPECT_TRUE(Pattern(16).u32(4, 1).u32(8, 2).u8(12, 0xAB).fill(13, 3, 0xEE).matches(only_call(kSetIntensity).data));

    Bytes r(16, 0xFF);
    r[12] = 0x42;
    reply(kGetIntensity, r);
    uint8_t out[2] = {0, 0x99};
    plfapiinfra_led_GetIntensity(1, 2, out);
    only_call(kGetIntensity);
    EXPECT_EQ(out[0], 0x42);
    EXPECT_EQ(out[1], 0x99) << "more than one byte copied back";

    // Two 16-bit outs side by side in the request, each stored alone.
    r.assign(16, 0);
    put16(r, 8, 0x1234);
    put16(r, 10, 0x5678);
    put32(r, 12, 7);
    reply(kAspectRatio, r);
    unsigned short halves[5] = {0xEEEE, 0, 0xEEEE, 0, 0xEEEE};  // outs at 1 and 3, guards around
    unsigned int third = 0;
    plfapiconn_imgdec_GetOrgImageAspectRatio(8, &halves[1], &halves[3], &third);
    EXPECT_TRUE(Pattern(16).u32(4, 8).matches(only_call(kAspectRatio).data));
    EXPECT_EQ(halves[0], 0xEEEE);
    EXPECT_EQ(halves[1], 0x1234);
    EXPECT_EQ(halves[2], 0xEEEE);
    EXPECT_EQ(halves[3], 0x5678);
    EXPECT_EQ(halves[4], 0xEEEE);
    EXPECT_EQ(third, 7u);
}

TEST_F(EngineTest, InoutArrayGoesInAndComesBack)
{
    const uint8_t sent[4] = {1, 2, 3, 4};
    uint8_t a[4] = {1, 2, 3, 4};
    Bytes r(28, 0);
    r[24] = 9;
    r[27] = 8;
    reply(kSlaveEnable, r);
    plfapiinfra_i2cc_SlaveEnable(1, 2, a, 4, nullptr);
    EXPECT_TRUE(Pattern(28).u32(4, 1).u32(8, 2).u32(12, 24).u32(16, 4).bytes(24, sent, 4).matches(only_call(kSlaveEnable).data));
    EXPECT_EQ(a[0], 9);
    EXPECT_EQ(a[3], 8);
}

TEST_F(EngineTest, RecordInWithNullStringPutsTheArrayOnAnOddOffset)
{
    std::array<uint8_t, 32> rec;
    std::iota(rec.begin(), rec.end(), 0x40);
    const uint8_t data[3] = {7, 8, 9};
    plfapiinfra_dbbrwse_GetPacketLength(rec.data(), nullptr, data, 3, nullptr);
    EXPECT_TRUE(Pattern(56).bytes(4, rec.data(), 32).u32(36, 0).u32(40, 53).u32(44, 3).bytes(53, data, 3)
                    .matches(only_call(kPacketLength).data));
}

TEST_F(EngineTest, OutOnlyMembersAndOutTailsAreNotWritten)
{
    prime(Buffer::Kalvane);
    std::array<uint32_t, 2> a{};
    kvApi_kv_GlowGetPixelArray(1, 2, 2, a.data(), a.data(), a.data());
    EXPECT_TRUE(Pattern(52).u32(12, 2).fill(28, 24, 0xEE).matches(only_call(kGetPixels).data));
    prime(Buffer::Conn);
    plfapiconn_urlsrcvid_GetUrl(1, 4, nullptr, nullptr, nullptr);
    EXPECT_TRUE(Pattern(28).fill(12, 4, 0xEE).u32(16, 0).fill(20, 8, 0xEE).matches(only_call(kGetUrl).data));
}

TEST_F(EngineTest, ReplyLongerOrShorterThanTheRequest)
{
    // Longer: only the request's 20 bytes are taken.
    Bytes r(64, 0x31);
    reply(kGetSize, r);
    unsigned long long big = 0;
    unsigned int other = 0;
    plfapiinfra_vidstor_GetSize(1, &big, &other);
    EXPECT_EQ(big, 0x3131313131313131ull);
    EXPECT_EQ(other, 0x31313131u);

    // Shorter: the bytes beyond the reply keep what the request held.
    prime(Buffer::Infra);
    r.assign(12, 0x22);
    reply(kGetSize, r);
    plfapiinfra_vidstor_GetSize(1, &big, &other);
    EXPECT_EQ(big, 0xEEEEEEEE22222222ull);
    EXPECT_EQ(other, 0xEEEEEEEEu);
}

TEST_F(EngineTest, HooksSeeTheBuiltInNumberAndTheComponentTheConstant)
{
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    plfapiinfra_RegisterHook_vidstor(record_hook<kItf>);
    plfapiinfra_RegisterHook_led(record_hook<kOther>);
    Bytes r(20, 0);
    put32(r, 4, 0x99);
    reply(kGetSize, r);
    plfapiinfra_vidstor_GetSize(5, nullptr, nullptr);
    auto calls = Hooks().calls();
    ASSERT_EQ(calls, (std::vector<HookCall>{hc(kGlobal, 1, 318), hc(kItf, 1, 318), hc(kGlobal, 2, 318),
                                            hc(kItf, 2, 318)}));
    EXPECT_EQ(get32(calls[0].head, 4), 5u);     // kind 1: the request as filled
    EXPECT_EQ(get32(calls[2].head, 4), 0x99u);  // kind 2: as the reply left it
    only_call(kGetSize);

    idvidstorGetSize = 77;
    Hooks().clear();
    plfapiinfra_vidstor_GetSize(5, nullptr, nullptr);
    idvidstorGetSize = 318;
    EXPECT_EQ(only_call(Row{kInfra, 77}).data.size(), 20u);
    EXPECT_EQ(Hooks().calls().front().id, 318);
}

TEST_F(EngineTest, RefusedCallReportsKind2CopiesBackAndReturns0)
{
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    Sim().set_reply(kInfra, kSignalStrength.number, tvsim::Reply{7, 55, std::nullopt});
    unsigned int v = 4;
    EXPECT_EQ(plfapiinfra_net2_WifiGetEffectiveSignalStrength(1, &v), 0);
    EXPECT_EQ(v, 4u);  // the buffer still holds the request's own bytes
    EXPECT_EQ(Hooks().calls(), (std::vector<HookCall>{hc(kGlobal, 1, 221), hc(kGlobal, 2, 221)}));
}

TEST_F(EngineTest, SizeBeyondSigned32BitsMakesNoCall)
{
    kvApi_RegisterHookGlobal(record_hook<kGlobal>);
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    // 28 + 12 * 0x0AAAAAAA = 0x80000014: each array fits, the sum does not.
    EXPECT_EQ(kvApi_kv_GlowGetPixelArray(1, 2, 0x0AAAAAAA, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kvApi_kv_GlowGetPixelArray(1, 2, 0x20000000, nullptr, nullptr, nullptr), 0);
    unsigned int len = 0x80000000u;
    EXPECT_EQ(plfapiinfra_net_WifiGetKey(1, nullptr, &len), 0);
    EXPECT_EQ(len, 0x80000000u);
    expect_no_call();
}

TEST_F(EngineTest, NotStartedMakesNoCall)
{
    plfapiinfra_Exit();
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    unsigned int v = 1;
    EXPECT_EQ(plfapiinfra_net2_WifiGetEffectiveSignalStrength(1, &v), 0);
    EXPECT_EQ(plfapiinfra_uartprint_Enable(), 0);
    expect_no_call();
}

TEST_F(EngineTest, LargeRequestsAroundTheHandBackThreshold)
{
    for (uint32_t count : {339u, 340u, 339u}) {
        std::vector<uint32_t> a(count, 0x01010101u * (count & 0xff));
        kvApi_kv_GlowSetPixelArray(1, 2, count, a.data(), a.data(), a.data());
        auto call = only_call(kSetPixels);
        EXPECT_EQ(call.data.size(), 28 + 12 * count);
        EXPECT_EQ(call.data.back(), uint8_t(count & 0xff));
    }
}

// Last in the program's order: the simulator drops the connection at the call.
TEST_F(EngineTest, TransportFailureReportsKind2AndReturns0)
{
    exit_all();
    ASSERT_TRUE(Sim().wait_until([] { return Sim().connections_closed() == Sim().connections_opened(); }));
    Sim().drop_after(4);  // SUPER, EnterComa, GetComponent, then the call
    ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    Hooks().clear();
    unsigned int v = 6;
    EXPECT_EQ(plfapiinfra_net2_WifiGetEffectiveSignalStrength(1, &v), 0);
    EXPECT_EQ(v, 6u);
    EXPECT_EQ(Hooks().calls(), (std::vector<HookCall>{hc(kGlobal, 1, 221), hc(kGlobal, 2, 221)}));
}

}  // namespace
