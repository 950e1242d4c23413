// The infrastructure module against the in-process simulator over loopback:
// one member of every family of the call protocol in its real row, the
// required pointers that make no call, the names and numbers that break the
// pattern of their neighbours, and the notification families.
#include "plf_test_support.h"

#include <plfapiinfra_client.h>
#include <plfapiinfra_interface.h>

#include <functional>
#include <string>

using namespace plftest;

namespace {

// The component name the simulator keys scripted replies, recorded calls and listeners by. Every
// reply() and listened() in this file goes to it.
const std::string kComponent = "CPlatformApiInfrastructure";

// Hook identities given to record_hook as its template argument. They come back as the `who` of
// recorded hook calls and as the first member of each sequence() pair, so each family's hook can
// be told apart from the global one.
enum : int { kNet2N = 1, kNet2exN, kNet2exexN, kP2pac };

class Infra : public SimTest {
protected:
    // Clears the global hook that some tests register. Without this, record_hook<kGlobal> would go
    // on recording the calls of the next test.
    void TearDown() override { plfapiinfra_RegisterHookGlobal(nullptr); }

    // Scripts the reply bytes and result of `method`.
    static void reply(uint32_t method, const Bytes &bytes, int32_t ret = 0) { Sim().set_reply(kComponent, method, {0, ret, bytes}); }
};

// ---------------------------------------------------------------- the worked members in their rows

TEST_F(Infra, VidstorGetSizeStoresThe64BitOutAsOneValue)
{
    // Request and reply share one 20-byte layout. The handle goes at offset 4, the 64-bit size at
    // 8 and the word at 16, and the first bytes stay zero.
    Bytes r(20, 0);
    put64(r, 8, 0x0102030405060708ull);
    put32(r, 16, 0xAABBCCDDu);
    // The scripted result 41 must come back as the stub's return value, apart from the reply
    // bytes.
    reply(318, r, 41);
    unsigned long long size = 0;
    unsigned int word = 0;
    EXPECT_EQ(plfapiinfra_vidstor_GetSize(0x11223344u, &size, &word), 41);
    // sent() finds the recorded call by method and request length, so a wrong size would fail here
    // as well.
    auto call = sent(318u, 20u);
    ASSERT_TRUE(call);
    EXPECT_EQ(get32(call->data, 4), 0x11223344u);
    // 0x0102030405060708 arrives whole, which shows the stub reads offset 8 as one 64-bit value
    // and not as two separate words.
    EXPECT_EQ(size, 0x0102030405060708ull);
    EXPECT_EQ(word, 0xAABBCCDDu);
}

TEST_F(Infra, IshaFinishCopiesItsTwentyByteRecord)
{
    // 28 bytes: the 20-byte record begins at offset 8.
    Bytes r(28, 0);
    const Bytes rec = pattern(20, 0x30);
    std::copy(rec.begin(), rec.end(), r.begin() + 8);
    reply(135, r);
    // Only the first 20 bytes may change. Bytes 20 to 23 keep 0xEE unless the stub writes past the
    // record.
    Bytes out(24, 0xEE);  // 4 guard bytes behind the record
    plfapiinfra_isha_Finish(7, out.data());
    auto call = sent(135u, 28u);
    ASSERT_TRUE(call);
    EXPECT_EQ(get32(call->data, 4), 7u);
    EXPECT_EQ(slice(out, 0, 20), rec);
    EXPECT_EQ(slice(out, 20, 4), Bytes(4, 0xEE));
}

TEST_F(Infra, Net2WifiGetMacAddressCopiesABoundedText)
{
    struct Case {
        const char *name;
        Bytes field;  // bytes 8 to 27 of the reply
        std::string expected;
    };
    // The 17-character text followed by zeros fills the 20-byte reply field.
    Bytes mac(20, 0);
    const std::string text = "00:11:22:33:44:55";
    std::copy(text.begin(), text.end(), mac.begin());
    // With an unterminated field of 20 'M', the expected text is 19 'M'. The stub must therefore
    // end the copy with a zero in the last of the 20 bytes instead of running on.
    const Case cases[] = {
        {"terminated", mac, text},
        {"unterminated", Bytes(20, 'M'), std::string(19, 'M')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round clears the records, so sent() sees this round's call and not the previous
        // case's.
        Sim().clear_records();
        Bytes r(28, 0);
        std::copy(c.field.begin(), c.field.end(), r.begin() + 8);
        reply(226, r);
        // 24 bytes of 'z': bytes 20 to 23 must stay 'z' to show the copy never passes 20 bytes.
        char out[24];
        memset(out, 'z', sizeof out);
        plfapiinfra_net2_WifiGetMacAddress(3, out);
        auto call = sent(226u, 28u);
        ASSERT_TRUE(call);
        EXPECT_EQ(get32(call->data, 4), 3u);
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(std::string(out + 20, 4), "zzzz");  // the caller's storage holds 20 bytes
    }
}

TEST_F(Infra, Net2WifiGetEffectiveSignalStrengthSendsAndReturnsItsInout)
{
    Bytes r(12, 0);
    // The reply's 0x66 sits at the same offset 8 where the request carries the caller's 0x55.
    put32(r, 8, 0x66u);
    reply(221, r, 1);
    unsigned int strength = 0x55u;
    EXPECT_EQ(plfapiinfra_net2_WifiGetEffectiveSignalStrength(2, &strength), 1);
    auto call = sent(221u, 12u);
    ASSERT_TRUE(call);
    EXPECT_EQ(get32(call->data, 4), 2u);
    // The inout value goes out before the call. 0x55 at offset 8 proves the stub sends what the
    // caller put in.
    EXPECT_EQ(get32(call->data, 8), 0x55u);
    EXPECT_EQ(strength, 0x66u);
}

TEST_F(Infra, CryptCryptSendsBothBlocksAndCopiesBackTheSecondAndTheWord)
{
    // Three distinct patterns, so each block can be told from the others in the request and in the
    // reply.
    const Bytes in = pattern(256, 0x01), inout = pattern(256, 0x80), back = pattern(256, 0x20);
    // 8 + 256 + 256 + 4 = 524: the first block is at 8, the second at 264 and the out word at 520.
    Bytes r(524, 0);
    std::copy(in.begin(), in.end(), r.begin() + 8);
    // The reply echoes `in` in its first block but carries `back` in the second. Only the second
    // may be copied to the caller, because `in` is read-only.
    std::copy(back.begin(), back.end(), r.begin() + 264);
    put32(r, 520, 0x0BADF00Du);
    reply(71, r);
    // `block` starts as `inout`, so the request's second block can be checked against it before
    // the reply overwrites it.
    Bytes block = inout;
    unsigned int word = 0;
    plfapiinfra_crypt_Crypt(9, in.data(), block.data(), &word);
    auto call = sent(71u, 524u);
    ASSERT_TRUE(call);
    EXPECT_EQ(get32(call->data, 4), 9u);
    EXPECT_EQ(slice(call->data, 8, 256), in);
    EXPECT_EQ(slice(call->data, 264, 256), inout);
    EXPECT_EQ(block, back);
    EXPECT_EQ(word, 0x0BADF00Du);

    // A NULL out word still sends the whole request.
    Sim().clear_records();
    // The out word is optional. The request is still the full 524 bytes with both blocks.
    plfapiinfra_crypt_Crypt(9, in.data(), block.data(), nullptr);
    EXPECT_TRUE(sent(71, 524));
}

TEST_F(Infra, UartprintEnableAndDisableSendTheReservedWordAlone)
{
    struct Case {
        const char *name;
        int (*stub)();
        uint32_t method;
    };
    // Both stubs take no arguments, so one case table drives them by function pointer and method
    // number.
    const Case cases[] = {{"Disable", plfapiinfra_uartprint_Disable, 268}, {"Enable", plfapiinfra_uartprint_Enable, 269}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sim().clear_records();
        // A 4-byte reply and request: only the leading word travels.
        reply(c.method, Bytes(4, 0), 5);
        EXPECT_EQ(c.stub(), 5);
        auto call = sent(c.method, 4u);
        ASSERT_TRUE(call);
    }
}

TEST_F(Infra, NetWifiGetKeyCopiesTheCallersLengthThenStoresTheReplysLength)
{
    for (bool with_array : {true, false}) {
        SCOPED_TRACE(with_array ? "with an array" : "with NULL");
        Sim().clear_records();
        // 21 = 16 + 5. The request is sized by the caller's length of 5, with the key at offset
        // 16.
        Bytes r(21, 0);
        // The reply claims 9 bytes. The stub copies only the caller's 5 into the array yet stores
        // 9 into `len`, so the caller learns the full size.
        put32(r, 12, 9);  // the component's length, larger than the caller's
        const Bytes key = pattern(5, 0xA0);
        std::copy(key.begin(), key.end(), r.begin() + 16);
        reply(183, r);
        // Nine bytes of 0x11: bytes 5 to 8 must stay untouched whatever length the reply names.
        Bytes out(9, 0x11);
        unsigned int len = 5;
        plfapiinfra_net_WifiGetKey(1, with_array ? out.data() : nullptr, &len);
        auto call = sent(183u, 21u);
        ASSERT_TRUE(call);
        // The word at offset 8 is non-zero only when an array was given.
        EXPECT_EQ(get32(call->data, 8) != 0, with_array);
        EXPECT_EQ(get32(call->data, 12), 5u);
        EXPECT_EQ(len, 9u);
        // With a NULL array nothing is copied, so `out` keeps its 0x11 bytes.
        EXPECT_EQ(slice(out, 0, 5), with_array ? key : Bytes(5, 0x11));
        EXPECT_EQ(slice(out, 5, 4), Bytes(4, 0x11));
    }
}

TEST_F(Infra, CecctrlGetBufferedMsgWithALengthOf255)
{
    // 271 = 16 + 255: the largest length a byte can hold, with the message at offset 16.
    Bytes r(271, 0);
    // The reply's length byte at offset 12 is 7. Even so, all 255 bytes are copied and `len`
    // becomes 7.
    r[12] = 7;
    const Bytes msg = pattern(255, 0x01);
    std::copy(msg.begin(), msg.end(), r.begin() + 16);
    reply(46, r);
    Bytes out(256, 0xEE);
    // The caller's length travels as a single byte at offset 12, as checked at call->data[12].
    unsigned char len = 255;
    plfapiinfra_cecctrl_GetBufferedMsg(4, out.data(), &len);
    auto call = sent(46u, 271u);
    ASSERT_TRUE(call);
    EXPECT_EQ(get32(call->data, 4), 4u);
    EXPECT_NE(get32(call->data, 8), 0u);
    EXPECT_EQ(call->data[12], 255);
    EXPECT_EQ(slice(out, 0, 255), msg);
    // out[255] is a guard: the copy takes 255 bytes, not the 256 of the buffer.
    EXPECT_EQ(out[255], 0xEE);
    EXPECT_EQ(len, 7);
}

TEST_F(Infra, FopsIsPartitionMountedPutsTheStringAt16)
{
    for (const char *name : {static_cast<const char *>("usb1"), static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(name ? name : "NULL");
        Sim().clear_records();
        // "usb1" gives 16 + 4 + 1 = 21 bytes: the text and its zero at offset 16. A NULL name
        // still sends 17 bytes.
        const size_t size = name ? 16 + strlen(name) + 1 : 17;
        Bytes r(size, 0);
        // The reply word at offset 12 is what the stub stores into `mounted`.
        put32(r, 12, 1);
        reply(101, r);
        unsigned int mounted = 0;
        plfapiinfra_fops_IsPartitionMounted(2, name, &mounted);
        auto call = sent(101u, size);
        ASSERT_TRUE(call);
        EXPECT_EQ(get32(call->data, 4), 2u);
        // The word at offset 8 tells whether a name was given.
        EXPECT_EQ(get32(call->data, 8) != 0, name != nullptr);
        if (name) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(call->data.data()) + 16), name);
        }
        EXPECT_EQ(mounted, 1u);
    }
}

TEST_F(Infra, SecstoStoreWithAThreeCharacterNamePutsTheArrayAt28)
{
    const Bytes data = pattern(6, 0x61);
    unsigned int out = 0;
    // 34 = 28 + 6. The name "abc" and its zero fill offsets 24 to 27, and the 6 data bytes follow
    // at 28.
    Bytes r(34, 0);
    // The reply word at offset 20 is what lands in `out`.
    put32(r, 20, 0x5u);
    reply(258, r);
    plfapiinfra_secsto_Store("abc", 6, data.data(), 0x77u, &out);
    auto call = sent(258u, 28u + 6u);
    ASSERT_TRUE(call);
    // Offsets 4 and 12 are non-zero only because the name and data pointers are given. Offset 8 is
    // the data length and offset 16 the caller's word.
    EXPECT_NE(get32(call->data, 4), 0u);
    EXPECT_EQ(get32(call->data, 8), 6u);
    EXPECT_NE(get32(call->data, 12), 0u);
    EXPECT_EQ(get32(call->data, 16), 0x77u);
    EXPECT_EQ(slice(call->data, 24, 4), (Bytes{'a', 'b', 'c', 0}));
    EXPECT_EQ(slice(call->data, 28, 6), data);
    EXPECT_EQ(out, 5u);
}

TEST_F(Infra, EvlogctrGetSwVersionCopiesAll33Bytes)
{
    // The 33 bytes of the version sit at offset 8 of a 44-byte message.
    Bytes r(44, 0);
    // With no zero byte inside, a copy that stopped at a terminator would fail. All 33 bytes must
    // arrive.
    const Bytes version = pattern(33, 0x41);  // no zero among them
    std::copy(version.begin(), version.end(), r.begin() + 8);
    reply(92, r);
    // Bytes 33 to 35 stay 0xEE unless the stub writes past the 33 bytes.
    Bytes out(36, 0xEE);
    plfapiinfra_evlogctr_GetSwVersion(1, out.data());
    auto call = sent(92u, 44u);
    ASSERT_TRUE(call);
    EXPECT_EQ(slice(out, 0, 33), version);
    EXPECT_EQ(slice(out, 33, 3), Bytes(3, 0xEE));
}

// ---------------------------------------------------------------- required pointers

// A required pointer that is NULL makes no call and reports no hook; the
// pointers beside them may be NULL.
TEST_F(Infra, ARequiredNullPointerMakesNoCall)
{
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    Bytes block(256, 0), rec(32, 0), buf(16, 0);
    unsigned int word = 0;
    // Each case gives NULL for exactly one pointer, named by its position as pN, and valid values
    // for the rest.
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
        // A refused NULL makes the stub return 0.
        EXPECT_EQ(call(), 0);
    }
    // None of the 15 cases reached the simulator.
    EXPECT_TRUE(Sim().calls().empty());
    EXPECT_TRUE(Hooks().calls().empty());
}

TEST_F(Infra, PointersThatAreNotRequiredMayBeNull)
{
    // Each case names the method and the full request size that must still be sent when its
    // optional pointer is NULL.
    const std::vector<std::tuple<const char *, uint32_t, size_t, std::function<int()>>> cases = {
        // An out in net, an inout in net2.
        {"net_WifiGetEffectiveSignalStrength p2", 179, 12,
         [] { return plfapiinfra_net_WifiGetEffectiveSignalStrength(1, nullptr); }},
        // An inout array is copied in and back only when given.
        {"i2cc_SlaveEnable p3", 129, 24 + 8, [] { return plfapiinfra_i2cc_SlaveEnable(1, 2, nullptr, 8, nullptr); }},
        {"evlogctr_GetSwVersion p2", 92, 44, [] { return plfapiinfra_evlogctr_GetSwVersion(1, nullptr); }},
        {"isha_Finish p2", 135, 28, [] { return plfapiinfra_isha_Finish(1, nullptr); }},
    };
    for (const auto &[name, method, size, call] : cases) {
        SCOPED_TRACE(name);
        Sim().clear_records();
        // A reply with no bytes and result 3. Nothing can be copied back, so only the return value
        // and the sent size are checked.
        Sim().set_reply(kComponent, method, {0, 3, std::nullopt});
        EXPECT_EQ(call(), 3);
        // For i2cc_SlaveEnable, 24 + 8 means the 8 array bytes are counted in the request even
        // when the array is NULL.
        EXPECT_TRUE(sent(method, size));
    }
}

// ---------------------------------------------------------------- names and numbers

TEST(InfraNames, NumbersThatBreakThePatternOfTheirNeighbours)
{
    EXPECT_EQ(plfapiinfraMethodID_Last, 331);
    EXPECT_EQ(plfapiinfraNotificationID_Last, 92);
    // The version text is compared whole.
    EXPECT_STREQ(plfapiinfraIpcVersion, "1.16.201003231652");
    EXPECT_EQ(idledSetIntensity, 147);
    // 150 falls between the led method 147 and the net methods from 158 on.
    EXPECT_EQ(idzubMem, 150);  // between led and net
    EXPECT_EQ(idnetgetMaxNoOfAutomaticWirelessDevicesSupported, 158);
    EXPECT_EQ(idnetgetMaxNoOfNetworkinterfacesSupported, 160);
    EXPECT_EQ(idnetGetSelectedWiFiDevice, 171);
    EXPECT_EQ(idevlogctrGetLoggedEvents, 88);
    EXPECT_EQ(idevlogctrGetLogRecord, 89);
    EXPECT_EQ(idp2pacNOnExecutionCompleted, 242);  // p2pacN carries methods
    // clkntf and clkntfx are separate families with their own numbers, 2 and 4.
    EXPECT_EQ(idclkntfOnAlarm, 2);
    EXPECT_EQ(idclkntfxOnAlarm, 4);
    // The same event name has a different number in each net2 family: 34 in net2N and 18 in
    // net2exexN.
    EXPECT_EQ(idnet2NOnWifiSignalLost, 34);
    EXPECT_EQ(idnet2exexNOnWifiSignalLost, 18);
    EXPECT_EQ(idfopsNOnPartitionMounted, 7);
    EXPECT_EQ(idfopsNOnPartitionMountFailed, 8);
    EXPECT_EQ(idusbdevexNOnInitializationDone, 71);
    // The vidstorN name is spelled Initialisation, while usbdevexN's is spelled Initialization.
    EXPECT_EQ(idvidstorNOnInitialisationDone, 83);
    EXPECT_EQ(idvidstorNOnSDCardUnmountFailed, 91);
    // Both spellings are exported as handlers.
    void (*s)() = plfapiinfra_vidstorN_OnInitialisationDone;
    void (*z)() = plfapiinfra_usbdevexN_OnInitializationDone;
    // Both spellings exist, and they are distinct functions.
    EXPECT_NE(reinterpret_cast<void *>(s), reinterpret_cast<void *>(z));
}

TEST_F(Infra, MethodsOfZubAndP2pacNReachTheirNumbers)
{
    unsigned int a = 0, b = 0;
    plfapiinfra_zub_Mem(1, 2, 3, &a, &b);
    plfapiinfra_p2pacN_OnExecutionCompleted(1, 2);
    plfapiinfra_net_getMaxNoOfNetworkinterfacesSupported(1, &a);
    std::vector<uint32_t> methods;
    for (const auto &c : Sim().calls()) methods.push_back(c.method);
    // 150, 242 and 160 match idzubMem, idp2pacNOnExecutionCompleted and
    // idnetgetMaxNoOfNetworkinterfacesSupported above, in call order.
    EXPECT_EQ(methods, (std::vector<uint32_t>{150, 242, 160}));
}

// ---------------------------------------------------------------- notifications

struct Words4 {
    unsigned int w[4];
};
// Filled by plfapiinfra_p2pac_WriteASync at the end of this file. WriteASyncPassesFourWords waits
// on it.
Mailbox<Words4> write_async;

TEST_F(Infra, InterfacesSubscribeTheirOwnNumbersInOrder)
{
    struct Row {
        const char *name;
        void (*enable)();
        void (*disable)();
        uint32_t lo, hi;
    };
    const Row rows[] = {
        {"cecrxntf", plfapiinfra_EnableNotification_cecrxntf, plfapiinfra_DisableNotification_cecrxntf, 0, 0},
        {"clkntf", plfapiinfra_EnableNotification_clkntf, plfapiinfra_DisableNotification_clkntf, 2, 3},
        {"clkntfx", plfapiinfra_EnableNotification_clkntfx, plfapiinfra_DisableNotification_clkntfx, 4, 6},
        {"net2exexN", plfapiinfra_EnableNotification_net2exexN, plfapiinfra_DisableNotification_net2exexN, 11, 19},
        {"net2exN", plfapiinfra_EnableNotification_net2exN, plfapiinfra_DisableNotification_net2exN, 20, 27},
        {"net2N", plfapiinfra_EnableNotification_net2N, plfapiinfra_DisableNotification_net2N, 28, 34},
        {"p2pac", plfapiinfra_EnableNotification_p2pac, plfapiinfra_DisableNotification_p2pac, 48, 51},
        {"p2pacx", plfapiinfra_EnableNotification_p2pacx, plfapiinfra_DisableNotification_p2pacx, 52, 59},
        {"vidstorN", plfapiinfra_EnableNotification_vidstorN, plfapiinfra_DisableNotification_vidstorN, 83, 91},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Records are cleared per row, so listened() reports only this row's subscriptions.
        Sim().clear_records();
        row.enable();
        // Enabling a family must subscribe exactly the numbers from `lo` to `hi` on kComponent.
        // Disabling must unsubscribe the same numbers (listened with false).
        EXPECT_EQ(listened(kComponent, true), range(row.lo, row.hi));
        row.disable();
        EXPECT_EQ(listened(kComponent, false), range(row.lo, row.hi));
    }
}

TEST_F(Infra, FamilyMembersAreSeparateInterfaces)
{
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    ScopedHook n(plfapiinfra_RegisterHook_net2N, record_hook<kNet2N>);
    ScopedHook ex(plfapiinfra_RegisterHook_net2exN, record_hook<kNet2exN>);
    ScopedHook exex(plfapiinfra_RegisterHook_net2exexN, record_hook<kNet2exexN>);

    // Only net2N subscribed: the same event of net2exexN has no listener.
    plfapiinfra_EnableNotification_net2N();
    // notify() returns how many listeners the event reached. Event 18 belongs to net2exexN, which
    // is not subscribed yet.
    EXPECT_EQ(Sim().notify(kComponent, 18, kNoWords), 0u);
    ASSERT_EQ(Sim().notify(kComponent, 34, kNoWords), 1u);
    // The wait ends at stage 4, the last entry of the sequence, so the whole sequence is recorded
    // before it is compared.
    ASSERT_TRUE(Hooks().wait_for(kNet2N, 4, 34));
    // Every stage, 3, then 5, then 4, calls the global hook before the family's own hook.
    EXPECT_EQ(Hooks().sequence(34), (std::vector<std::pair<int, int>>{
                                        {kGlobal, 3}, {kNet2N, 3}, {kGlobal, 5}, {kNet2N, 5}, {kGlobal, 4}, {kNet2N, 4}}));
    plfapiinfra_DisableNotification_net2N();

    // And net2exexN alone: its own number, its own hook.
    Hooks().clear();
    plfapiinfra_EnableNotification_net2exexN();
    EXPECT_EQ(Sim().notify(kComponent, 34, kNoWords), 0u);
    ASSERT_EQ(Sim().notify(kComponent, 18, kNoWords), 1u);
    ASSERT_TRUE(Hooks().wait_for(kNet2exexN, 4, 18));
    EXPECT_EQ(Hooks().sequence(18), (std::vector<std::pair<int, int>>{{kGlobal, 3},
                                                                      {kNet2exexN, 3},
                                                                      {kGlobal, 5},
                                                                      {kNet2exexN, 5},
                                                                      {kGlobal, 4},
                                                                      {kNet2exexN, 4}}));
    plfapiinfra_DisableNotification_net2exexN();
    for (const HookCall &c : Hooks().calls()) EXPECT_NE(c.who, kNet2N);
    for (const HookCall &c : Hooks().calls()) EXPECT_NE(c.who, kNet2exN);
}

TEST_F(Infra, WriteASyncPassesFourWords)
{
    write_async.clear();
    ScopedHook p(plfapiinfra_RegisterHook_p2pac, record_hook<kP2pac>);
    plfapiinfra_EnableNotification(48);
    ASSERT_EQ(Sim().notify_words(kComponent, 48, {0xA, 0xB, 0xC, 0xD}), 1u);
    // The words must reach WriteASync before the hook's last stage is awaited.
    ASSERT_TRUE(write_async.wait_count(1));
    ASSERT_TRUE(Hooks().wait_for(kP2pac, 4, 48));
    plfapiinfra_DisableNotification(48);
    const unsigned int expected[4] = {0xA, 0xB, 0xC, 0xD};
    EXPECT_EQ(0, memcmp(write_async.items().at(0).w, expected, sizeof expected));
    // Only stages 3 and 4 are recorded. No global hook is registered in this test, since TearDown
    // cleared it.
    EXPECT_EQ(Hooks().sequence(48), (std::vector<std::pair<int, int>>{{kP2pac, 3}, {kP2pac, 4}}));
}

}  // namespace

extern "C" void plfapiinfra_p2pac_WriteASync(unsigned int w0, unsigned int w1, unsigned int w2, unsigned int w3)
{
    // Forwards the four words into the mailbox, where the test reads them back in order.
    write_async.put({{w0, w1, w2, w3}});
}

// The environment runs plfapiinfra_Init before the first test and plfapiinfra_Exit after the last.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SimEnvironment({plfapiinfra_Init}, {plfapiinfra_Exit}));
    return RUN_ALL_TESTS();
}
