// What the modules have in common, as a program sees them through
// libkestrel, against the simulator: the frame (Init, Exit, hooks, numbers)
// on kvApi and plfapisrc, a few stubs of each shape of those two, the
// subscription of every notification interface of all four modules, and
// notification delivery.
#include <kvApi_client.h>
#include <kvApi_interface.h>
#include <plfapiconn_client.h>
#include <plfapiinfra_client.h>
#include <plfapisrc_client.h>
#include <plfapisrc_interface.h>

#include <direct.h>

#include "plf_test_support.h"
#include "../support/eventually.h"

#include <pthread.h>

#include <chrono>
#include <thread>

using namespace plftest;

namespace {

// Set after every Init attempt, whether it succeeded or not, so that
// FirstInitTakesFdOptionsLaterInitsLeaveThem can tell whether the process-wide options have
// already been read by an earlier test.
bool g_started_once = false;

// Registers nullptr with every hook entry point of kvApi and plfapisrc, so no hook from an earlier
// test fires in a later one.
void clear_hooks()
{
    kvApi_RegisterHookGlobal(nullptr);
    kvApi_RegisterHook_kv(nullptr);
    plfapisrc_RegisterHookGlobal(nullptr);
    // All of these registration functions share one signature, which is what lets them sit in one
    // braced list that a single loop walks.
    for (auto reg : {plfapisrc_RegisterHook_amut2, plfapisrc_RegisterHook_brk, plfapisrc_RegisterHook_conf,
                     plfapisrc_RegisterHook_src, plfapisrc_RegisterHook_srcitf, plfapisrc_RegisterHook_vmut2,
                     plfapisrc_RegisterHook_brkN, plfapisrc_RegisterHook_src2N, plfapisrc_RegisterHook_srcitfN,
                     plfapisrc_RegisterHook_srcN, plfapisrc_RegisterHook_ruxid, plfapisrc_RegisterHook_errid,
                     plfapisrc_RegisterHook_srcid, plfapisrc_RegisterHook_srcitfid})
        reg(nullptr);
}

class ModulesTest : public SimTest {
protected:
    // Each test starts with an empty hook log and no hook registered, whatever the previous test
    // left behind.
    void SetUp() override
    {
        SimTest::SetUp();
        Hooks().clear(8);
        clear_hooks();
    }
    // The modules end first, as in a program: the last Exit waits for the
    // listeners that still run, so no hook of this test is called after.
    void TearDown() override
    {
        plfapiconn_Exit();
        plfapiinfra_Exit();
        plfapisrc_Exit();
        kvApi_Exit();
        clear_hooks();
        // Restores the quiet level saved when the fixture was built, because
        // InitReportsTheFailingStep lowers it to silence Init's error lines.
        direct_config->quiet = saved_quiet_;
        SimTest::TearDown();
    }
    // Clears the simulator's records after both Inits, so the tests count only the calls and
    // listens they make themselves; for example, one stub gives calls().size() == 1.
    void start()
    {
        ASSERT_EQ(kvApi_Init(0, nullptr), 0);
        ASSERT_EQ(plfapisrc_Init(0, nullptr), 0);
        g_started_once = true;
        Sim().clear_records();
    }
    // Exits both modules and waits until the simulator has seen every opened connection closed, so
    // the next Init opens a fresh connection; drop_after counts messages from the start of that
    // connection.
    void all_closed()
    {
        kvApi_Exit();
        plfapisrc_Exit();
        ASSERT_TRUE(Sim().wait_until([] { return Sim().connections_closed() == Sim().connections_opened(); }));
    }
    // Returns the simulator's listen records for one component, in the order they were recorded.
    std::vector<tvsim::ListenRecord> listens_of(const char *component)
    {
        std::vector<tvsim::ListenRecord> out;
        for (const auto &l : Sim().listens())
            if (l.component == component)
                out.push_back(l);
        return out;
    }
    // Captured when the fixture is constructed, before SetUp, so it holds the quiet level from
    // before the test.
    DirectMessageType saved_quiet_ = direct_config->quiet;
};

// --- frame ------------------------------------------------------------------

TEST_F(ModulesTest, FirstInitTakesFdOptionsLaterInitsLeaveThem)
{
    // The --fd options are read only by the first Init of the process, so this test can only run
    // when no earlier test has called Init.
    if (g_started_once)
        GTEST_SKIP() << "needs the first Init of the process";
    std::string remote = "--fd:remote=" + Sim().remote();
    char prog[] = "prog", after[] = "after";
    char *argv1[] = {prog, remote.data(), after, nullptr};
    // argc is 3: the trailing nullptr is not counted. Init removes the --fd option and shifts the
    // rest down, so "after" moves to argv1[1].
    ASSERT_EQ(kvApi_Init(3, argv1), 0);
    g_started_once = true;
    EXPECT_STREQ(argv1[1], "after");

    // Read once per process: a later Init neither reads nor removes options.
    char other[] = "--fd:remote=127.0.0.2:1";
    char *argv2[] = {prog, other, nullptr};
    ASSERT_EQ(plfapisrc_Init(2, argv2), 0);
    EXPECT_STREQ(argv2[1], "--fd:remote=127.0.0.2:1");
    // The stub still reaches the simulator, which shows the connection chosen by the first Init's
    // options is in use and the address in argv2 was ignored.
    EXPECT_EQ(plfapisrc_conf_SetTunerMedium(1), 0);
    EXPECT_EQ(Sim().calls().size(), 1u);
}

TEST_F(ModulesTest, InitReportsTheFailingStep)
{
    // Each case holds a script that makes the simulator refuse one Init step, plus the result code
    // and the exact stderr text expected for that step.
    struct Case {
        std::function<void()> script;
        int result;
        const char *message;
    } cases[] = {
        {[] { Sim().refuse_coma("IPC_plfapisrc", 7); }, -3,
         "(!) [plfapisrc-client] IFusionDale::EnterComa('IPC_plfapisrc') failed!\n    --> Access denied!\n"},
        {[] { Sim().refuse_component("CPlatformApiSource", 7); }, -4,
         "(!) [plfapisrc-client] IComa::GetComponent('CPlatformApiSource') failed!\n    --> Access denied!\n"},
    };
    for (const Case &c : cases) {
        // Resets the script so the previous case's refusal does not carry over into this one.
        Sim().reset_script();
        c.script();
        int result = 0;
        std::string log = stderr_of([&] { result = plfapisrc_Init(0, nullptr); });
        g_started_once = true;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(log, c.message);
        // Half-started: no stub or subscription makes a call; Exit releases what is held.
        Sim().clear_records();
        EXPECT_EQ(plfapisrc_conf_SetTunerMedium(1), 0);
        plfapisrc_EnableNotification_srcN();
        EXPECT_TRUE(Sim().calls().empty());
        EXPECT_TRUE(Sim().listens().empty());
        plfapisrc_Exit();
        // What the failed Init held is released: the connection closes.
        EXPECT_TRUE(Sim().wait_until([] { return Sim().connections_closed() == Sim().connections_opened(); }));

        // With quiet set to DMT_ERROR, the same failing Init returns the same code but prints
        // nothing.
        direct_config->quiet = DMT_ERROR;
        log = stderr_of([&] { result = plfapisrc_Init(0, nullptr); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(log, "");
        plfapisrc_Exit();
        direct_config->quiet = saved_quiet_;
    }
    // After both refusals, an Init with no script succeeds, so the failed attempts left nothing
    // that blocks a later start.
    Sim().reset_script();
    EXPECT_EQ(plfapisrc_Init(0, nullptr), 0);
}

TEST_F(ModulesTest, FusionDaleCreateFailsWhenTheConnectionCannotBeMade)
{
    all_closed();
    // all_closed above guarantees the connection is new, so the dropped message is the one
    // FusionDaleCreate needs.
    Sim().drop_after(1);  // the first message of a new connection
    int result = 0;
    std::string log = stderr_of([&] { result = kvApi_Init(0, nullptr); });
    g_started_once = true;
    EXPECT_EQ(result, -2);
    // rfind(prefix, 0) == 0 is a starts-with check; the description after the arrow is not fixed.
    EXPECT_EQ(log.rfind("(!) [kvApi-client] FusionDaleCreate() failed!\n    --> ", 0), 0u) << log;
    kvApi_Exit();
    Sim().reset_script();
    EXPECT_EQ(kvApi_Init(0, nullptr), 0);
}

// Exit before Init and a second Exit both do nothing. After kvApi exits, its stub returns 0
// without a call, while plfapisrc still sends one.
TEST_F(ModulesTest, ExitBeforeInitAndTwiceDoesNothing)
{
    kvApi_Exit();
    plfapisrc_Exit();
    start();
    kvApi_Exit();
    kvApi_Exit();
    EXPECT_EQ(kvApi_kv_AudioSetVolume(3), 0);
    plfapisrc_EnableNotification(0);
    EXPECT_TRUE(Sim().calls().empty());
    EXPECT_EQ(plfapisrc_conf_SetTunerMedium(1), 0);  // the other module is still started
    EXPECT_EQ(Sim().calls().size(), 1u);
}

// A per-interface hook is registered but never receives CallPosted. Only the module's global hook
// gets it, as kind 16 with the posted id. kvApi has no hook registered here, so its CallPosted
// adds nothing.
TEST_F(ModulesTest, HookCallPostedGoesToTheGlobalHookOnly)
{
    int token = 0;
    plfapisrc_RegisterHook_src(record_hook<kItf>);
    plfapisrc_Hook_CallPosted(5, &token);  // no global hook: nothing
    EXPECT_TRUE(Hooks().calls().empty());
    plfapisrc_RegisterHookGlobal(record_hook<kGlobal>);
    Hooks().clear(0);
    plfapisrc_Hook_CallPosted(1234, &token);
    kvApi_Hook_CallPosted(1, nullptr);  // another module's hook is its own
    EXPECT_EQ(Hooks().calls(), (std::vector<HookCall>{hc(kGlobal, 16, 1234)}));
}

// Each _Last value counts the ids, which start at 0. For example, kvApi has 17 methods, so
// idkvAudioSetVolume = 16 is the last; plfapisrc has 9 notifications, so
// idsrcNOnVideoSourceSelected = 8 is the last.
TEST_F(ModulesTest, CountsConstantsAndVersions)
{
    EXPECT_EQ(kvApiMethodID_Last, 17);
    EXPECT_EQ(kvApiNotificationID_Last, 0);
    EXPECT_EQ(plfapisrcMethodID_Last, 32);
    EXPECT_EQ(plfapisrcNotificationID_Last, 9);
    EXPECT_STREQ(kvApiIpcVersion, "1.1.201101271055");
    EXPECT_STREQ(plfapisrcIpcVersion, "2.1.201003231647");
    EXPECT_EQ(idkvGlowGetConfiguration, 0);
    EXPECT_EQ(idkvGlowSetPixelArray, 10);
    EXPECT_EQ(idkvAudioGetBass, 11);
    EXPECT_EQ(idkvAudioSetVolume, 16);
    EXPECT_EQ(idamut2Disable, 0);
    EXPECT_EQ(idsrcitfGetAvailableInterfaces, 28);
    EXPECT_EQ(idvmut2IsEnabled, 31);
    EXPECT_EQ(idbrkNOnDestinationStatusChanged, 0);
    EXPECT_EQ(idsrc2NOnSourceSettingsApplied, 3);
    EXPECT_EQ(idsrcNOnVideoSourceSelected, 8);
}

// --- stubs --------------------------------------------------------------------

TEST_F(ModulesTest, KvApiAudioAndGlow)
{
    start();
    kvApi_RegisterHookGlobal(record_hook<kGlobal>);
    kvApi_RegisterHook_kv(record_hook<kItf>);
    // Method 13 is AudioGetVolume (see calls[1]); its scripted result of -77 is what the stub
    // returns.
    Sim().set_reply(kKalvane, 13, tvsim::Reply{0, -77, std::nullopt});
    EXPECT_EQ(kvApi_kv_AudioSetVolume(42), 0);
    EXPECT_EQ(kvApi_kv_AudioGetVolume(9), -77);
    EXPECT_EQ(kvApi_kv_GlowGetConfiguration(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    auto calls = Sim().calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].coma, "IPC_kvApi");
    EXPECT_EQ(calls[0].method, 16u);
    // The volume 42 sits at offset 4 of an 8-byte request.
    EXPECT_TRUE(Pattern(8).u32(4, 42).matches(calls[0].data));
    EXPECT_EQ(calls[1].method, 13u);
    EXPECT_TRUE(Pattern(8).u32(4, 9).matches(calls[1].data));
    EXPECT_EQ(calls[2].method, 0u);
    EXPECT_EQ(calls[2].data.size(), 24u);
    auto hooks = Hooks().calls();
    // Twelve hook calls come from 3 calls, each reported as kind 1 and kind 2, each to the global
    // and the interface hook. For every call, global comes before interface and kind 1 before kind
    // 2.
    ASSERT_EQ(hooks.size(), 12u);
    EXPECT_EQ(std::vector<HookCall>(hooks.begin(), hooks.begin() + 4),
              (std::vector<HookCall>{hc(kGlobal, 1, 16), hc(kItf, 1, 16), hc(kGlobal, 2, 16), hc(kItf, 2, 16)}));
}

TEST_F(ModulesTest, PlfapisrcShapes)
{
    start();
    Bytes r(20, 0);
    // The 20-byte reply carries 0x5150 at offset 16; the stub copies it to out and returns the
    // reply's result, 1.
    put32(r, 16, 0x5150);
    Sim().set_reply(kSource, 27, tvsim::Reply{0, 1, r});
    unsigned int out = 0;
    EXPECT_EQ(plfapisrc_src_SelectVideoSource(1, 2, 3, &out), 1);
    EXPECT_EQ(out, 0x5150u);
    EXPECT_EQ(plfapisrc_conf_GetTunerMedium(nullptr), 0);
    plfapisrc_amut2_Disable(4);
    plfapisrc_vmut2_Disable(4);

    Bytes rec(28, 0);
    // The reply holds count 6 at offset 4 and the words 10 to 14 at offsets 8 to 24. The last
    // element, itfs[4], therefore receives 14.
    put32(rec, 4, 6);
    for (int i = 0; i < 5; ++i)
        put32(rec, 8 + 4 * i, 10 + i);
    Sim().set_reply(kSource, 28, tvsim::Reply{0, 0, rec});
    plfapisrc_RegisterHook_srcitf(record_hook<kItf>);
    plfapisrc_RegisterHook_srcitfid(record_hook<kOther>);
    unsigned int count = 0, itfs[5] = {};
    plfapisrc_srcitf_GetAvailableInterfaces(&count, itfs);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(itfs[4], 14u);

    auto calls = Sim().calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].method, 27u);
    // The three arguments of SelectVideoSource go to offsets 4, 8 and 12 of a 20-byte request.
    EXPECT_TRUE(Pattern(20).u32(4, 1).u32(8, 2).u32(12, 3).matches(calls[0].data));
    EXPECT_EQ(calls[1].method, 16u);
    EXPECT_EQ(calls[1].data.size(), 8u);
    EXPECT_EQ(calls[2].method, 0u);
    EXPECT_EQ(calls[3].method, 29u);
    // amut2_Disable (method 0) and vmut2_Disable (method 29) are called with the same argument and
    // send identical request bytes.
    EXPECT_EQ(calls[2].data, calls[3].data);
    EXPECT_EQ(calls[4].data.size(), 28u);
    // Only the srcitf hook reports the call, once for each kind. The hook registered through
    // RegisterHook_srcitfid with kOther is not called.
    EXPECT_EQ(Hooks().calls(), (std::vector<HookCall>{hc(kItf, 1, 28), hc(kItf, 2, 28)}));
}

// --- notifications ------------------------------------------------------------

// Enable and Disable of each notification interface of the four modules
// listen and unlisten exactly the interface's numbers, in order.
TEST_F(ModulesTest, SubscriptionByInterfaceListensToItsNumbersInOrder)
{
    start();
    ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
    ASSERT_EQ(plfapiconn_Init(0, nullptr), 0);
    // Each row names an interface's Enable and Disable functions, its component and its
    // notification numbers lo to hi inclusive; srcN, for example, covers 6, 7 and 8.
    struct Row {
        const char *name;
        void (*enable)();
        void (*disable)();
        const char *component;
        uint32_t lo, hi;
    };
    const Row rows[] = {
        {"plfapisrc srcN", plfapisrc_EnableNotification_srcN, plfapisrc_DisableNotification_srcN, kSource, 6, 8},
        {"plfapiinfra cecrxntf", plfapiinfra_EnableNotification_cecrxntf, plfapiinfra_DisableNotification_cecrxntf,
         kInfra, 0, 0},
        {"plfapiinfra clkntf", plfapiinfra_EnableNotification_clkntf, plfapiinfra_DisableNotification_clkntf, kInfra, 2, 3},
        {"plfapiinfra clkntfx", plfapiinfra_EnableNotification_clkntfx, plfapiinfra_DisableNotification_clkntfx,
         kInfra, 4, 6},
        {"plfapiinfra net2exexN", plfapiinfra_EnableNotification_net2exexN, plfapiinfra_DisableNotification_net2exexN,
         kInfra, 11, 19},
        {"plfapiinfra net2exN", plfapiinfra_EnableNotification_net2exN, plfapiinfra_DisableNotification_net2exN,
         kInfra, 20, 27},
        {"plfapiinfra net2N", plfapiinfra_EnableNotification_net2N, plfapiinfra_DisableNotification_net2N, kInfra, 28, 34},
        {"plfapiinfra p2pac", plfapiinfra_EnableNotification_p2pac, plfapiinfra_DisableNotification_p2pac, kInfra, 48, 51},
        {"plfapiinfra p2pacx", plfapiinfra_EnableNotification_p2pacx, plfapiinfra_DisableNotification_p2pacx,
         kInfra, 52, 59},
        {"plfapiinfra vidstorN", plfapiinfra_EnableNotification_vidstorN, plfapiinfra_DisableNotification_vidstorN,
         kInfra, 83, 91},
        {"plfapiconn cmdmxN", plfapiconn_EnableNotification_cmdmxN, plfapiconn_DisableNotification_cmdmxN, kConn, 0, 2},
        {"plfapiconn mdN", plfapiconn_EnableNotification_mdN, plfapiconn_DisableNotification_mdN, kConn, 13, 13},
        {"plfapiconn urlsrcjpgN", plfapiconn_EnableNotification_urlsrcjpgN, plfapiconn_DisableNotification_urlsrcjpgN,
         kConn, 14, 25},
        {"plfapiconn urlsrcmp3N", plfapiconn_EnableNotification_urlsrcmp3N, plfapiconn_DisableNotification_urlsrcmp3N,
         kConn, 26, 37},
        {"plfapiconn urlsrcvidN", plfapiconn_EnableNotification_urlsrcvidN, plfapiconn_DisableNotification_urlsrcvidN,
         kConn, 38, 49},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing the records for each row makes listened() show only that row's listens and
        // unlistens.
        Sim().clear_records();
        row.enable();
        EXPECT_EQ(listened(row.component, true), range(row.lo, row.hi));
        // After Enable, each number has exactly one listener; after Disable, each has zero.
        for (uint32_t n = row.lo; n <= row.hi; ++n) EXPECT_EQ(Sim().listeners(row.component, n), 1u) << n;
        row.disable();
        EXPECT_EQ(listened(row.component, false), range(row.lo, row.hi));
        for (uint32_t n = row.lo; n <= row.hi; ++n) EXPECT_EQ(Sim().listeners(row.component, n), 0u) << n;
    }
}

TEST_F(ModulesTest, SubscriptionByNumber)
{
    // Before Init, both ways of enabling do nothing; start clears the records afterwards in any
    // case.
    plfapisrc_EnableNotification_srcN();  // before Init: nothing
    plfapisrc_EnableNotification(0);
    start();
    // Only 0 <= id < plfapisrcNotificationID_Last; a number enabled twice is listened twice.
    for (int id : {-1, 9, 0, 8, 8})
        plfapisrc_EnableNotification(id);
    kvApi_EnableNotification(0);  // no notifications: nothing
    kvApi_DisableNotification(0);
    // Polls because the expected records are 0 once and 8 twice; -1 and 9 fall outside 0 to 8.
    ASSERT_TRUE(Sim().wait_until([&] { return listens_of(kSource).size() == 3; }));
    EXPECT_EQ(listened(kSource, true), (std::vector<uint32_t>{0, 8, 8}));
    EXPECT_TRUE(listens_of(kKalvane).empty());

    Sim().clear_records();
    // 9 is out of range, and 8 was listened twice but disabled once, so only one unlisten of 8 is
    // recorded.
    for (int id : {0, 9, 8})
        plfapisrc_DisableNotification(id);
    plfapisrc_DisableNotification_brkN();  // never enabled: refused locally, nothing sent
    EXPECT_EQ(listens_of(kSource).size(), 2u);
    EXPECT_EQ(listened(kSource, false), (std::vector<uint32_t>{0, 8}));
}

TEST_F(ModulesTest, RefusedListenDoesNotStopTheNext)
{
    start();
    // The listen of number 2, the first of src2N's 2 to 4, is refused. Its record carries a
    // nonzero result, yet 3 and 4 are still listened.
    Sim().refuse_listen(kSource, 2);
    plfapisrc_EnableNotification_src2N();
    auto ls = listens_of(kSource);
    ASSERT_EQ(ls.size(), 3u);
    EXPECT_NE(ls[0].result, 0);
    EXPECT_EQ(ls[1].notification, 3u);
    EXPECT_EQ(ls[2].notification, 4u);
    EXPECT_EQ(Sim().listeners(kSource, 4), 1u);
}

TEST_F(ModulesTest, DefaultHandlerHookOrderAndWords)
{
    start();
    plfapisrc_RegisterHookGlobal(record_hook<kGlobal>);
    plfapisrc_RegisterHook_brkN(record_hook<kItf>);
    plfapisrc_RegisterHook_srcN(record_hook<kOther>);
    plfapisrc_RegisterHook_errid(record_hook<kOther>);
    plfapisrc_EnableNotification_brkN();
    // Number 1 belongs to brkN. Its block carries the words 0x11 and 0x22, which reach the hooks
    // in head at offsets 0 and 4.
    ASSERT_EQ(Sim().notify_words(kSource, 1, {0x11, 0x22}), 1u);
    ASSERT_TRUE(eventually([] { return Hooks().calls().size() >= 6; }));
    auto calls = Hooks().calls();
    // Each stage goes first to the global hook, then to the interface hook: kind 3 before the
    // handler, kind 5 from the default handler, kind 4 after it. The srcN and errid hooks stay
    // silent.
    EXPECT_EQ(calls, (std::vector<HookCall>{hc(kGlobal, 3, 1), hc(kItf, 3, 1), hc(kGlobal, 5, 1),
                                            hc(kItf, 5, 1), hc(kGlobal, 4, 1), hc(kItf, 4, 1)}));
    EXPECT_EQ(get32(calls[0].head, 0), 0x11u);
    EXPECT_EQ(get32(calls[0].head, 4), 0x22u);
    EXPECT_FALSE(calls[2].data);  // kind 5 has no data
}

TEST_F(ModulesTest, ZeroWordAndShortBlocks)
{
    start();
    plfapisrc_RegisterHook_srcN(record_hook<kItf>);
    plfapisrc_RegisterHook_brkN(record_hook<kItf>);
    plfapisrc_EnableNotification_srcN();
    plfapisrc_EnableNotification(0);
    // A block shorter than the row's two words is dropped before any hook.
    ASSERT_EQ(Sim().notify(kSource, 0, {1, 2, 3, 4}), 1u);
    // Notification 7 has no word: its handler gets no argument.
    ASSERT_EQ(Sim().notify(kSource, 7, {0, 0, 0, 0}), 1u);
    ASSERT_TRUE(eventually([] { return Hooks().calls().size() >= 3; }));
    // Waits a little longer so that any late hook call from the dropped block would show up in the
    // exact comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Hooks().calls(), (std::vector<HookCall>{hc(kItf, 3, 7), hc(kItf, 5, 7), hc(kItf, 4, 7)}));
}

// Returns the name of the calling thread; the 32-byte buffer is larger than a Linux thread name,
// which is limited to 16 bytes including the terminating null.
std::string thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Shared between hooks on the notification threads and the test thread. The names are guarded by
// the mutex, and the two atomics stay at -1 until calling_hook has run.
std::mutex g_names_mutex;
std::vector<std::string> g_names;
std::atomic<int> g_stub_result{-1};
std::atomic<long> g_stub_ms{-1};

void name_hook(int kind, int, const void *)
{
    // Reacts only to kind 3, so each notification adds one name even though kinds 3, 5 and 4 are
    // all reported.
    if (kind != 3)
        return;
    std::lock_guard<std::mutex> lock(g_names_mutex);
    g_names.push_back(thread_name());
}

void calling_hook(int kind, int, const void *)
{
    if (kind != 3)
        return;
    auto t0 = std::chrono::steady_clock::now();
    // Calls a kvApi stub from inside a plfapisrc notification hook and times how long it takes to
    // return.
    g_stub_result = kvApi_kv_AudioGetVolume(1);
    g_stub_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

TEST_F(ModulesTest, NotificationThreadsDispatchAndAsync)
{
    start();
    plfapisrc_RegisterHookGlobal(name_hook);
    plfapisrc_EnableNotification_srcN();
    // With false, the hook runs on the thread named "Voodoo Dispatch"; with true, on "Voodoo
    // Async". Each send waits for its own name before the next.
    Sim().notify_words(kSource, 6, {1, 2}, false);
    ASSERT_TRUE(eventually([] { std::lock_guard<std::mutex> l(g_names_mutex); return g_names.size() == 1; }));
    Sim().notify_words(kSource, 6, {1, 2}, true);
    ASSERT_TRUE(eventually([] { std::lock_guard<std::mutex> l(g_names_mutex); return g_names.size() == 2; }));
    std::lock_guard<std::mutex> lock(g_names_mutex);
    EXPECT_EQ(g_names[0], "Voodoo Dispatch");
    EXPECT_EQ(g_names[1], "Voodoo Async");
}

TEST_F(ModulesTest, StubCalledOnTheDispatchThreadFailsAtOnce)
{
    start();
    Sim().set_reply(kKalvane, 13, tvsim::Reply{0, 9, std::nullopt});
    plfapisrc_RegisterHookGlobal(calling_hook);
    plfapisrc_EnableNotification(5);
    Sim().notify_words(kSource, 5, {1, 2}, false);
    ASSERT_TRUE(eventually([] { return g_stub_ms.load() >= 0; }));
    // The simulator would answer 9, but the stub called on the dispatch thread returns 0 in under
    // a second without waiting for that reply.
    EXPECT_EQ(g_stub_result.load(), 0);
    EXPECT_LT(g_stub_ms.load(), 1000);
    plfapisrc_RegisterHookGlobal(nullptr);
    EXPECT_EQ(kvApi_kv_AudioGetVolume(1), 9);  // from the application's thread it works
}

}  // namespace
