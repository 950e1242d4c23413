// The connectivity module against the in-process simulator over loopback:
// the members that are particular to it (16-bit lengths sizing an out block,
// 8-bit members, the three URL source interfaces), and its notifications
// (the address argument of OnAvTypeNotify, five words). Its subscriptions
// are in the modules' test.
#include "plf_test_support.h"

#include <plfapiconn_client.h>
#include <plfapiconn_interface.h>

#include <atomic>
#include <functional>
#include <string>

using namespace plftest;

namespace {

enum : int { kUrlsrcjpg = kOwnTags, kUrlsrcmp3, kUrlsrcvid, kMdN, kCmdmxN };

class Conn : public SimTest {
protected:
    void TearDown() override
    {
        plfapiconn_RegisterHookGlobal(nullptr);
        SimTest::TearDown();
    }
};

// ---------------------------------------------------------------- out blocks sized by a 16-bit length

// A method whose 16-bit length by value sizes the out block in the tail, with
// a 32-bit out on either side of the block's pointer member.
struct BlockOutRow {
    const char *name;
    uint32_t method;
    size_t len_at, out1_at, ptr_at, out2_at, tail;
    std::vector<std::pair<size_t, uint32_t>> ins;  // the 32-bit in-values and their offsets
    std::function<int(uint16_t, unsigned int *, void *, unsigned int *)> call;
};

const std::vector<BlockOutRow> &block_out_rows()
{
    static const std::vector<BlockOutRow> rows = {
        {"cmdmx_GetStreamInfo", 4, 12, 16, 20, 24, 28,
         {{4, 0x01020304u}, {8, 0x05060708u}},
         [](uint16_t n, unsigned int *a, void *b, unsigned int *c) {
             return plfapiconn_cmdmx_GetStreamInfo(0x01020304u, 0x05060708u, n, a, b, c);
         }},
        {"urlsrcjpg_GetUrl", 46, 8, 12, 16, 20, 24,
         {{4, 0x0A0B0C0Du}},
         [](uint16_t n, unsigned int *a, void *b, unsigned int *c) {
             return plfapiconn_urlsrcjpg_GetUrl(0x0A0B0C0Du, n, a, b, c);
         }},
        {"urlsrcmp3_GetUrl", 69, 8, 12, 16, 20, 24,
         {{4, 0x0A0B0C0Du}},
         [](uint16_t n, unsigned int *a, void *b, unsigned int *c) {
             return plfapiconn_urlsrcmp3_GetUrl(0x0A0B0C0Du, n, a, b, c);
         }},
        {"urlsrcvid_GetUrl", 92, 8, 12, 16, 20, 24,
         {{4, 0x0A0B0C0Du}},
         [](uint16_t n, unsigned int *a, void *b, unsigned int *c) {
             return plfapiconn_urlsrcvid_GetUrl(0x0A0B0C0Du, n, a, b, c);
         }},
    };
    return rows;
}

TEST_F(Conn, LengthByValueSizesTheOutBlockAndTheCopyBack)
{
    for (const BlockOutRow &row : block_out_rows()) {
        // 0, a small block, the largest request kept with the thread (4096
        // bytes), one byte more, and far more; each with a block and with
        // NULL (whose room is still counted).
        const size_t keep = 4096 - row.tail;
        for (size_t len : {size_t(0), size_t(10), keep, keep + 1, size_t(9000)}) {
            for (bool with_block : {true, false}) {
                SCOPED_TRACE(std::string(row.name) + " length " + std::to_string(len) +
                             (with_block ? " with a block" : " with NULL"));
                Sim().clear_records();
                Bytes reply(row.tail + len, 0xEE);
                put32(reply, row.out1_at, 0xA1A2A3A4u);
                put32(reply, row.ptr_at, 0xDEADBEEFu);  // a pointer member the reply changed
                put32(reply, row.out2_at, 0xB1B2B3B4u);
                const Bytes content = pattern(len, 0x40);
                std::copy(content.begin(), content.end(), reply.begin() + long(row.tail));
                Sim().set_reply(kConn, row.method, {0, 1234, reply});

                Bytes block(len + 4, 0x5A);  // 4 bytes past the caller's length must stay
                unsigned int out1 = 0, out2 = 0;
                EXPECT_EQ(row.call(uint16_t(len), &out1, with_block ? block.data() : nullptr, &out2), 1234);

                auto call = sent(row.method, row.tail + len);
                ASSERT_TRUE(call);
                for (auto [off, value] : row.ins) EXPECT_EQ(get32(call->data, off), value) << "@" << off;
                EXPECT_EQ(get16(call->data, row.len_at), len);
                // The block's place is the tail, even for a length of 0.
                EXPECT_EQ(get32(call->data, row.ptr_at), with_block ? row.tail : 0u);

                EXPECT_EQ(out1, 0xA1A2A3A4u);
                EXPECT_EQ(out2, 0xB1B2B3B4u);
                if (with_block) {
                    EXPECT_EQ(slice(block, 0, len), content);
                    EXPECT_EQ(slice(block, len, 4), Bytes(4, 0x5A));
                } else {
                    EXPECT_EQ(block, Bytes(len + 4, 0x5A));
                }
            }
        }
    }
}

TEST_F(Conn, BlockOutWithNullOutsStillSendsItsRequest)
{
    for (const BlockOutRow &row : block_out_rows()) {
        SCOPED_TRACE(row.name);
        Sim().clear_records();
        Bytes block(3, 0);
        EXPECT_EQ(row.call(3, nullptr, block.data(), nullptr), 0);
        EXPECT_TRUE(sent(row.method, row.tail + 3));
    }
}

// ---------------------------------------------------------------- the three URL source interfaces

struct UrlItf {
    const char *name;
    int hook_tag;
    uint32_t open_url;  // the OpenUrl id of the interface
    int (*OpenUrl)(unsigned int, const char *, unsigned int, unsigned int *);
    int (*SetSpeed)(unsigned int, unsigned char, unsigned char, unsigned char *, unsigned char *, unsigned int *);
    int (*GetSpeed)(unsigned int, unsigned char *, unsigned char *, unsigned char *, unsigned char *, unsigned int *);
    int (*GetSpeedRange)(unsigned int, unsigned int *, unsigned char *, unsigned char *, unsigned char *,
                         unsigned char *, unsigned int *);
};

const UrlItf kUrlItfs[] = {
    {"urlsrcjpg", kUrlsrcjpg, 47, plfapiconn_urlsrcjpg_OpenUrl,
     plfapiconn_urlsrcjpg_SetSpeed, plfapiconn_urlsrcjpg_GetSpeed, plfapiconn_urlsrcjpg_GetSpeedRange},
    {"urlsrcmp3", kUrlsrcmp3, 70, plfapiconn_urlsrcmp3_OpenUrl,
     plfapiconn_urlsrcmp3_SetSpeed, plfapiconn_urlsrcmp3_GetSpeed, plfapiconn_urlsrcmp3_GetSpeedRange},
    {"urlsrcvid", kUrlsrcvid, 93, plfapiconn_urlsrcvid_OpenUrl,
     plfapiconn_urlsrcvid_SetSpeed, plfapiconn_urlsrcvid_GetSpeed, plfapiconn_urlsrcvid_GetSpeedRange},
};

// The id of a method of a URL interface from its OpenUrl id: the 23 methods
// lie at the same places in all three.
uint32_t url_method(const UrlItf &itf, int place_from_open_url) { return itf.open_url + place_from_open_url; }

TEST_F(Conn, OpenUrlPutsTheUrlInTheTailUpToAndPastTheKeptBuffer)
{
    // 21 + n bytes for a URL of n characters: 4075 gives exactly 4096 bytes,
    // 4076 gives 4097.
    const std::string keep(4075, 'k'), past(4076, 'p');
    const char *urls[] = {nullptr, "http://127.0.0.1/a.jpg", keep.c_str(), past.c_str()};
    for (const UrlItf &itf : kUrlItfs) {
        for (const char *url : urls) {
            const size_t n = url ? strlen(url) : 0;
            SCOPED_TRACE(std::string(itf.name) + " URL of " + (url ? std::to_string(n) : "NULL"));
            Sim().clear_records();
            Bytes reply(21 + n, 0);
            put32(reply, 16, 0x600D600Du);
            Sim().set_reply(kConn, itf.open_url, {0, 7, reply});
            unsigned int out = 0;
            EXPECT_EQ(itf.OpenUrl(0x11111111u, url, 0x22222222u, &out), 7);
            auto call = sent(itf.open_url, 21 + n);
            ASSERT_TRUE(call);
            EXPECT_EQ(get32(call->data, 4), 0x11111111u);
            EXPECT_EQ(get32(call->data, 8) != 0, url != nullptr);
            EXPECT_EQ(get32(call->data, 12), 0x22222222u);
            if (url) {
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(call->data.data()) + 20, n), url);
                EXPECT_EQ(call->data[20 + n], 0);
            }
            EXPECT_EQ(out, 0x600D600Du);
        }
    }
}

TEST_F(Conn, UrlInterfacesDifferOnlyInIdAndHook)
{
    plfapiconn_RegisterHookGlobal(record_hook<kGlobal>);
    ScopedHook jpg(plfapiconn_RegisterHook_urlsrcjpg, record_hook<kUrlsrcjpg>);
    ScopedHook mp3(plfapiconn_RegisterHook_urlsrcmp3, record_hook<kUrlsrcmp3>);
    ScopedHook vid(plfapiconn_RegisterHook_urlsrcvid, record_hook<kUrlsrcvid>);

    std::vector<Bytes> requests;
    for (const UrlItf &itf : kUrlItfs) {
        SCOPED_TRACE(itf.name);
        Sim().clear_records();
        Hooks().clear();
        unsigned int out = 0;
        itf.OpenUrl(5, "rtsp://127.0.0.1/v", 6, &out);
        auto call = sent(itf.open_url, 21 + 18);
        ASSERT_TRUE(call);
        Bytes request = call->data;
        put32(request, 8, 0);  // the pointer member's non-zero value is the client's own
        requests.push_back(request);
        const int id = int(itf.open_url);
        const std::vector<HookCall> expected = {{kGlobal, 1, id, nullptr}, {itf.hook_tag, 1, id, nullptr},
                                                {kGlobal, 2, id, nullptr}, {itf.hook_tag, 2, id, nullptr}};
        EXPECT_EQ(Hooks().calls(), expected);
    }
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(requests[1], requests[2]);
}

TEST_F(Conn, SetSpeedSendsTwoBytesAndCopiesBackTwoBytesAndAWord)
{
    for (const UrlItf &itf : kUrlItfs) {
        SCOPED_TRACE(itf.name);
        Sim().clear_records();
        const uint32_t id = url_method(itf, 52 - 47);
        Bytes reply(16, 0);
        reply[10] = 0xC3;
        reply[11] = 0xD4;
        put32(reply, 12, 0x12345678u);
        Sim().set_reply(kConn, id, {0, 3, reply});
        unsigned char bytes[5] = {0x77, 0x77, 0x77, 0x77, 0x77};  // outs at 1 and 3, guards between
        unsigned int word = 0;
        EXPECT_EQ(itf.SetSpeed(9, 0xA1, 0xB2, &bytes[1], &bytes[3], &word), 3);
        auto call = sent(id, 16u);
        ASSERT_TRUE(call);
        EXPECT_EQ(get32(call->data, 4), 9u);
        EXPECT_EQ(call->data[8], 0xA1);
        EXPECT_EQ(call->data[9], 0xB2);
        const unsigned char expected[5] = {0x77, 0xC3, 0x77, 0xD4, 0x77};
        EXPECT_EQ(0, memcmp(bytes, expected, 5));
        EXPECT_EQ(word, 0x12345678u);
    }
}

TEST_F(Conn, GetSpeedCopiesEachByteAndTheWordSeparately)
{
    for (const UrlItf &itf : kUrlItfs) {
        SCOPED_TRACE(itf.name);
        const uint32_t id = url_method(itf, 41 - 47);
        Bytes reply(16, 0);
        for (int i = 0; i < 4; ++i) reply[8 + i] = uint8_t(0x81 + i);
        put32(reply, 12, 0xCAFEF00Du);
        Sim().set_reply(kConn, id, {0, 0, reply});

        Sim().clear_records();
        unsigned char b[9];  // outs at 1, 3, 5 and 7, guards between
        memset(b, 0x77, sizeof b);
        unsigned int word = 0;
        itf.GetSpeed(1, &b[1], &b[3], &b[5], &b[7], &word);
        auto call = sent(id, 16u);
        ASSERT_TRUE(call);
        const unsigned char expected[9] = {0x77, 0x81, 0x77, 0x82, 0x77, 0x83, 0x77, 0x84, 0x77};
        EXPECT_EQ(0, memcmp(b, expected, sizeof b));
        EXPECT_EQ(word, 0xCAFEF00Du);

        // Only the last pointer given: only the word comes back.
        word = 0;
        itf.GetSpeed(1, nullptr, nullptr, nullptr, nullptr, &word);
        EXPECT_EQ(word, 0xCAFEF00Du);
    }
}

TEST_F(Conn, GetSpeedRangeHasAWordFourBytesAndAWord)
{
    const UrlItf &itf = kUrlItfs[1];
    const uint32_t id = url_method(itf, 42 - 47);
    Bytes reply(20, 0);
    put32(reply, 8, 0x01010101u);
    for (int i = 0; i < 4; ++i) reply[12 + i] = uint8_t(0xF1 + i);
    put32(reply, 16, 0x02020202u);
    Sim().set_reply(kConn, id, {0, 0, reply});
    unsigned int first = 0, last = 0;
    unsigned char b[9];  // outs at 1, 3, 5 and 7, guards between
    memset(b, 0x55, sizeof b);
    itf.GetSpeedRange(4, &first, &b[1], &b[3], &b[5], &b[7], &last);
    auto call = sent(id, 20u);
    ASSERT_TRUE(call);
    const unsigned char expected[9] = {0x55, 0xF1, 0x55, 0xF2, 0x55, 0xF3, 0x55, 0xF4, 0x55};
    EXPECT_EQ(0, memcmp(b, expected, sizeof b));
    EXPECT_EQ(first, 0x01010101u);
    EXPECT_EQ(last, 0x02020202u);
}

// ---------------------------------------------------------------- notifications

struct AvType {
    unsigned int w0, w1;
    const void *address;
    Bytes seen;  // what lay behind the address, as many bytes as the test sent
};
Mailbox<AvType> av_types;
std::atomic<size_t> av_tail_bytes{0};

struct DataArrived {
    unsigned int w[5];
};
Mailbox<DataArrived> data_arrived;

class ConnNotify : public Conn {
protected:
    void SetUp() override
    {
        Conn::SetUp();
        av_types.clear();
        data_arrived.clear();
    }
};

TEST_F(ConnNotify, OnAvTypeNotifyHandsOverTheAddressInsideTheBlock)
{
    ScopedHook md(plfapiconn_RegisterHook_mdN, record_hook<kMdN>);
    plfapiconn_EnableNotification_mdN();

    Bytes block(16, 0);
    put32(block, 0, 0x0000A0A0u);
    put32(block, 4, 0x0000B0B0u);
    const Bytes tail = pattern(8, 0xC0);
    std::copy(tail.begin(), tail.end(), block.begin() + 8);
    av_tail_bytes = 8;
    ASSERT_EQ(Sim().notify(kConn, 13, block), 1u);
    ASSERT_TRUE(av_types.wait_count(1));
    ASSERT_TRUE(Hooks().wait_for(kMdN, 4, 13));

    const AvType got = av_types.items().at(0);
    EXPECT_EQ(got.w0, 0x0000A0A0u);
    EXPECT_EQ(got.w1, 0x0000B0B0u);
    EXPECT_EQ(got.seen, tail);
    std::vector<HookCall> calls = Hooks().calls();
    ASSERT_EQ(calls.size(), 2u);  // the handler is the program's own: no kind 5
    EXPECT_EQ(calls[0].kind, 3);
    EXPECT_EQ(calls[1].kind, 4);
    // Kinds 3 and 4 receive byte 0 of the block, the handler byte 8 of the same block.
    EXPECT_EQ(calls[0].data, calls[1].data);
    EXPECT_EQ(static_cast<const uint8_t *>(got.address), static_cast<const uint8_t *>(calls[0].data) + 8);

    plfapiconn_DisableNotification_mdN();
}

TEST_F(ConnNotify, OnAvTypeNotifyNeedsEightBytes)
{
    plfapiconn_EnableNotification(13);
    av_tail_bytes = 0;
    ASSERT_EQ(Sim().notify(kConn, 13, Bytes(7, 0x11)), 1u);  // dropped
    Bytes eight(8, 0);
    put32(eight, 0, 1);
    put32(eight, 4, 2);
    ASSERT_EQ(Sim().notify(kConn, 13, eight), 1u);  // the address is the block's end
    ASSERT_TRUE(av_types.wait_count(1));
    plfapiconn_DisableNotification(13);
    const auto got = av_types.items();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].w0, 1u);
    EXPECT_EQ(got[0].w1, 2u);
}

TEST_F(ConnNotify, OnDataArrivedPassesFiveWords)
{
    ScopedHook cmdmx(plfapiconn_RegisterHook_cmdmxN, record_hook<kCmdmxN>);
    plfapiconn_EnableNotification_cmdmxN();

    // Four words are one short: dropped, and nothing is reported for it.
    ASSERT_EQ(Sim().notify_words(kConn, 1, {9, 9, 9, 9}), 1u);
    ASSERT_EQ(Sim().notify_words(kConn, 1, {0x10, 0x20, 0x30, 0x40, 0x50}), 1u);
    ASSERT_TRUE(data_arrived.wait_count(1));
    ASSERT_TRUE(Hooks().wait_for(kCmdmxN, 4, 1));
    plfapiconn_DisableNotification_cmdmxN();

    const auto got = data_arrived.items();
    ASSERT_EQ(got.size(), 1u);
    const unsigned int expected[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    EXPECT_EQ(0, memcmp(got[0].w, expected, sizeof expected));
    EXPECT_EQ(Hooks().sequence(1), (std::vector<std::pair<int, int>>{{kCmdmxN, 3}, {kCmdmxN, 4}}));
}

}  // namespace

// The program's own handlers replace the library's defaults.
extern "C" void plfapiconn_mdN_OnAvTypeNotify(unsigned int w0, unsigned int w1, void *data)
{
    const size_t n = av_tail_bytes;
    const auto *p = static_cast<const uint8_t *>(data);
    av_types.put({w0, w1, data, Bytes(p, p + n)});
}

extern "C" void plfapiconn_cmdmxN_OnDataArrived(unsigned int w0, unsigned int w1, unsigned int w2, unsigned int w3,
                                                unsigned int w4)
{
    data_arrived.put({{w0, w1, w2, w3, w4}});
}

int main(int argc, char **argv) { return run_tests(argc, argv, {plfapiconn_Init}, {plfapiconn_Exit}); }
