// A program that defines plfapiinfra_clkntf_OnAlarm has its own function
// called for notification 2 instead of the library's default. Built twice:
// linked with libkestrel and linked with kvclient.o (and libtvlink); the
// kvclient build also shows that the object carries the connectivity module.
#include "plf_test_support.h"

#include <plfapiconn_client.h>
#include <plfapiinfra_client.h>
#include <plfapiinfra_interface.h>

#include <string>

using namespace plftest;

namespace {

// Component the simulator notifies from; its notification 2 reaches clkntf's OnAlarm and 4 reaches
// the same event of clkntfx.
const std::string kInfra = "CPlatformApiInfrastructure";

// Tags for record_hook that follow kGlobal's 0, so a sequence names which of the three hooks
// reported.
enum : int { kClkntf = 1, kClkntfx };

// Filled by the program's own OnAlarm handler on a connection thread.
Mailbox<int> alarms;

class OwnHandler : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        alarms.clear();
        // Registered after SimTest::SetUp has cleared the hook log, so every report a test reads
        // comes from its own notifications.
        plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
        plfapiinfra_RegisterHook_clkntf(record_hook<kClkntf>);
        plfapiinfra_RegisterHook_clkntfx(record_hook<kClkntfx>);
    }
    void TearDown() override
    {
        plfapiinfra_RegisterHookGlobal(nullptr);
        plfapiinfra_RegisterHook_clkntf(nullptr);
        plfapiinfra_RegisterHook_clkntfx(nullptr);
    }
};

TEST_F(OwnHandler, ReplacesTheDefaultOfOnAlarm)
{
    plfapiinfra_EnableNotification_clkntf();
    ASSERT_EQ(Sim().notify(kInfra, 2, kNoWords), 1u);
    ASSERT_TRUE(alarms.wait_count(1));
    // clkntf's kind 4 comes last of the four reports, so the sequence is complete once it arrives.
    ASSERT_TRUE(Hooks().wait_for(kClkntf, 4, 2));
    plfapiinfra_DisableNotification_clkntf();

    EXPECT_EQ(alarms.items().size(), 1u);
    // Kinds 3 and 4 around the program's handler, and never kind 5.
    EXPECT_EQ(Hooks().sequence(2),
              (std::vector<std::pair<int, int>>{{kGlobal, 3}, {kClkntf, 3}, {kGlobal, 4}, {kClkntf, 4}}));
}

TEST_F(OwnHandler, TheSameEventOfClkntfxKeepsItsDefault)
{
    plfapiinfra_EnableNotification_clkntfx();
    ASSERT_EQ(Sim().notify(kInfra, 4, kNoWords), 1u);
    ASSERT_TRUE(Hooks().wait_for(kClkntfx, 4, 4));
    plfapiinfra_DisableNotification_clkntfx();

    EXPECT_TRUE(alarms.items().empty());
    // Kind 5 between 3 and 4 marks the default handler running, and alarms stays empty.
    EXPECT_EQ(Hooks().sequence(4), (std::vector<std::pair<int, int>>{
                                       {kGlobal, 3}, {kClkntfx, 3}, {kGlobal, 5}, {kClkntfx, 5}, {kGlobal, 4}, {kClkntfx, 4}}));
}

TEST_F(OwnHandler, TheConnectivityModuleIsCarriedToo)
{
    unsigned int out = 0;
    Bytes reply(21 + 3, 0);
    // The reply's word at byte 16 is what the stub must copy into out.
    put32(reply, 16, 0x1234u);
    Sim().set_reply("CPlatformApiConnectivity", 93, {0, 8, reply});
    EXPECT_EQ(plfapiconn_urlsrcvid_OpenUrl(1, "abc", 2, &out), 8);
    // Exactly one call must be recorded: method 93 with a 24-byte request.
    auto call = sent(93, 24);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->component, "CPlatformApiConnectivity");
    EXPECT_EQ(out, 0x1234u);
}

}  // namespace

// Defining this replaces the library's default for notification 2.
extern "C" void plfapiinfra_clkntf_OnAlarm(void) { alarms.put(2); }

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(
        new SimEnvironment({plfapiinfra_Init, plfapiconn_Init}, {plfapiconn_Exit, plfapiinfra_Exit}));
    return RUN_ALL_TESTS();
}
