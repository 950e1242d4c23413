// The infrastructure module against the in-process simulator over loopback:
// the names and numbers that break the pattern of their neighbours, the
// methods of interfaces that look like notification interfaces, and the
// notification families. Its rows of each member kind are in the engine's
// test, its subscriptions in the modules' test.
#include "plf_test_support.h"

#include <plfapiinfra_client.h>
#include <plfapiinfra_interface.h>

#include <string>

using namespace plftest;

namespace {

// Tags for this program's own hooks, numbered from kOwnTags so they stay clear of kGlobal, kItf,
// kOther and kHandler; each one names the interface whose registration function receives
// record_hook with that tag.
enum : int { kNet2N = kOwnTags, kNet2exN, kNet2exexN, kP2pac };

// Adds to SimTest the removal of the global hook, which tests register directly rather than
// through a ScopedHook.
class Infra : public SimTest {
protected:
    void TearDown() override
    {
        // Cleared here so a later test's log gets no global reports left over from this one.
        plfapiinfra_RegisterHookGlobal(nullptr);
        SimTest::TearDown();
    }
};

// ---------------------------------------------------------------- names and numbers

TEST(InfraNames, NumbersThatBreakThePatternOfTheirNeighbours)
{
    // Checks only constants and exported symbols, with no simulator traffic, so this is a plain
    // TEST without the fixture.
    EXPECT_EQ(plfapiinfraMethodID_Last, 331);
    EXPECT_EQ(plfapiinfraNotificationID_Last, 92);
    EXPECT_STREQ(plfapiinfraIpcVersion, "1.16.201003231652");
    EXPECT_EQ(idledSetIntensity, 147);
    EXPECT_EQ(idzubMem, 150);  // between led and net
    EXPECT_EQ(idnetgetMaxNoOfAutomaticWirelessDevicesSupported, 158);
    EXPECT_EQ(idnetgetMaxNoOfNetworkinterfacesSupported, 160);
    EXPECT_EQ(idnetGetSelectedWiFiDevice, 171);
    EXPECT_EQ(idevlogctrGetLoggedEvents, 88);
    EXPECT_EQ(idevlogctrGetLogRecord, 89);
    EXPECT_EQ(idp2pacNOnExecutionCompleted, 242);  // p2pacN carries methods
    EXPECT_EQ(idclkntfOnAlarm, 2);
    EXPECT_EQ(idclkntfxOnAlarm, 4);
    EXPECT_EQ(idnet2NOnWifiSignalLost, 34);
    EXPECT_EQ(idnet2exexNOnWifiSignalLost, 18);
    EXPECT_EQ(idfopsNOnPartitionMounted, 7);
    EXPECT_EQ(idfopsNOnPartitionMountFailed, 8);
    EXPECT_EQ(idusbdevexNOnInitializationDone, 71);
    EXPECT_EQ(idvidstorNOnInitialisationDone, 83);
    EXPECT_EQ(idvidstorNOnSDCardUnmountFailed, 91);
    // Both spellings are exported as handlers.
    void (*s)() = plfapiinfra_vidstorN_OnInitialisationDone;
    void (*z)() = plfapiinfra_usbdevexN_OnInitializationDone;
    // The two spellings must be two distinct exported functions, not one handler under two names.
    EXPECT_NE(reinterpret_cast<void *>(s), reinterpret_cast<void *>(z));
}

TEST_F(Infra, MethodsOfZubAndP2pacNReachTheirNumbers)
{
    // The outputs are not checked. Only the method ids of the three requests matter, and SetUp
    // cleared the records, so the three calls are all that Sim().calls() holds.
    unsigned int a = 0, b = 0;
    plfapiinfra_zub_Mem(1, 2, 3, &a, &b);
    plfapiinfra_p2pacN_OnExecutionCompleted(1, 2);
    plfapiinfra_net_getMaxNoOfNetworkinterfacesSupported(1, &a);
    std::vector<uint32_t> methods;
    for (const auto &c : Sim().calls()) methods.push_back(c.method);
    EXPECT_EQ(methods, (std::vector<uint32_t>{150, 242, 160}));
}

// ---------------------------------------------------------------- notifications

struct Words4 {
    unsigned int w[4];
};
// Filled on a connection thread by the program's own plfapiinfra_p2pac_WriteASync below, and read
// by WriteASyncPassesFourWords.
Mailbox<Words4> write_async;

TEST_F(Infra, FamilyMembersAreSeparateInterfaces)
{
    plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
    ScopedHook n(plfapiinfra_RegisterHook_net2N, record_hook<kNet2N>);
    ScopedHook ex(plfapiinfra_RegisterHook_net2exN, record_hook<kNet2exN>);
    ScopedHook exex(plfapiinfra_RegisterHook_net2exexN, record_hook<kNet2exexN>);

    // Only net2N subscribed: the same event of net2exexN has no listener.
    plfapiinfra_EnableNotification_net2N();
    // The count is the listeners reached: 0, because number 18 belongs to net2exexN, which is not
    // subscribed yet.
    EXPECT_EQ(Sim().notify(kInfra, 18, kNoWords), 0u);
    ASSERT_EQ(Sim().notify(kInfra, 34, kNoWords), 1u);
    // Kind 4 is the last report for a notification, so waiting for it means the sequence is
    // complete before it is read.
    ASSERT_TRUE(Hooks().wait_for(kNet2N, 4, 34));
    // Each kind goes first to the global hook and then to the interface's own. Kind 5 appears
    // because net2N keeps the library's default handler.
    EXPECT_EQ(Hooks().sequence(34), (std::vector<std::pair<int, int>>{
                                        {kGlobal, 3}, {kNet2N, 3}, {kGlobal, 5}, {kNet2N, 5}, {kGlobal, 4}, {kNet2N, 4}}));
    plfapiinfra_DisableNotification_net2N();

    // And net2exexN alone: its own number, its own hook.
    Hooks().clear();
    plfapiinfra_EnableNotification_net2exexN();
    EXPECT_EQ(Sim().notify(kInfra, 34, kNoWords), 0u);
    ASSERT_EQ(Sim().notify(kInfra, 18, kNoWords), 1u);
    ASSERT_TRUE(Hooks().wait_for(kNet2exexN, 4, 18));
    EXPECT_EQ(Hooks().sequence(18), (std::vector<std::pair<int, int>>{{kGlobal, 3},
                                                                      {kNet2exexN, 3},
                                                                      {kGlobal, 5},
                                                                      {kNet2exexN, 5},
                                                                      {kGlobal, 4},
                                                                      {kNet2exexN, 4}}));
    plfapiinfra_DisableNotification_net2exexN();
    // Neither the net2N hook nor the net2exN hook hears number 18, although it is the same event
    // name.
    for (const HookCall &c : Hooks().calls()) EXPECT_NE(c.who, kNet2N);
    for (const HookCall &c : Hooks().calls()) EXPECT_NE(c.who, kNet2exN);
}

TEST_F(Infra, WriteASyncPassesFourWords)
{
    write_async.clear();
    ScopedHook p(plfapiinfra_RegisterHook_p2pac, record_hook<kP2pac>);
    // Subscribes by number rather than through an interface's own enable function. No global hook
    // is registered here, so only kP2pac reports.
    plfapiinfra_EnableNotification(48);
    ASSERT_EQ(Sim().notify_words(kInfra, 48, {0xA, 0xB, 0xC, 0xD}), 1u);
    ASSERT_TRUE(write_async.wait_count(1));
    ASSERT_TRUE(Hooks().wait_for(kP2pac, 4, 48));
    plfapiinfra_DisableNotification(48);
    const unsigned int expected[4] = {0xA, 0xB, 0xC, 0xD};
    EXPECT_EQ(0, memcmp(write_async.items().at(0).w, expected, sizeof expected));
    // No kind 5 is reported, because the handler is the program's own.
    EXPECT_EQ(Hooks().sequence(48), (std::vector<std::pair<int, int>>{{kP2pac, 3}, {kP2pac, 4}}));
}

}  // namespace

// Replaces the library's default handler. It runs on a connection thread, so it only records the
// words for the test to wait on.
extern "C" void plfapiinfra_p2pac_WriteASync(unsigned int w0, unsigned int w1, unsigned int w2, unsigned int w3)
{
    write_async.put({{w0, w1, w2, w3}});
}

// Starts the infrastructure module for the whole program once the simulator is named in FDARGS,
// and exits it at teardown.
int main(int argc, char **argv) { return run_tests(argc, argv, {plfapiinfra_Init}, {plfapiinfra_Exit}); }
