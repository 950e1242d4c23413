// A program's own notification handlers replace the library's weak defaults,
// with no registration; a notification the program does not handle, and the
// same event name in another interface, keep the default. Built twice:
// linked with libkestrel and linked with kvclient.o (and libtvlink); the
// kvclient build also shows that the object carries the connectivity module.
// The handlers below are the program's.
#include "plf_test_support.h"

#include <plfapiconn_client.h>
#include <plfapiinfra_client.h>
#include <plfapisrc_client.h>

#include <string>

using namespace plftest;

namespace {

enum : int { kBrkN = kOwnTags, kClkntf, kClkntfx };

// The arguments each of the program's handlers was called with, in order.
Mailbox<std::vector<unsigned int>> handled;

void clear_hooks()
{
    plfapisrc_RegisterHookGlobal(nullptr);
    plfapisrc_RegisterHook_brkN(nullptr);
    plfapiinfra_RegisterHookGlobal(nullptr);
    plfapiinfra_RegisterHook_clkntf(nullptr);
    plfapiinfra_RegisterHook_clkntfx(nullptr);
}

class OwnHandler : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        handled.clear();
        plfapisrc_RegisterHookGlobal(record_hook<kGlobal>);
        plfapisrc_RegisterHook_brkN(record_hook<kBrkN>);
        plfapiinfra_RegisterHookGlobal(record_hook<kGlobal>);
        plfapiinfra_RegisterHook_clkntf(record_hook<kClkntf>);
        plfapiinfra_RegisterHook_clkntfx(record_hook<kClkntfx>);
    }
    void TearDown() override
    {
        clear_hooks();
        SimTest::TearDown();
    }
};

using Sequence = std::vector<std::pair<int, int>>;

TEST_F(OwnHandler, ReplacesTheDefaultOnlyWhereTheProgramDefinesOne)
{
    struct Case {
        const char *name;
        void (*enable)();
        void (*disable)();
        const char *component;
        uint32_t number;
        std::vector<uint32_t> words;
        int itf;                         // the tag of the interface's hook
        std::vector<unsigned int> args;  // what the program's handler is called with
        bool own;                        // the program defines the handler
    };
    const Case cases[] = {
        {"plfapisrc_brkN_OnDestinationStatusChanged (own, two words)", plfapisrc_EnableNotification_brkN,
         plfapisrc_DisableNotification_brkN, kSource, 0, {7, 8}, kBrkN, {7, 8}, true},
        {"plfapisrc_brkN_OnExtensionStatusChanged (no handler of the program)", plfapisrc_EnableNotification_brkN,
         plfapisrc_DisableNotification_brkN, kSource, 1, {1, 2}, kBrkN, {}, false},
        {"plfapiinfra_clkntf_OnAlarm (own, no word)", plfapiinfra_EnableNotification_clkntf,
         plfapiinfra_DisableNotification_clkntf, kInfra, 2, {0}, kClkntf, {}, true},
        {"plfapiinfra_clkntfx_OnAlarm (the same name in another interface)", plfapiinfra_EnableNotification_clkntfx,
         plfapiinfra_DisableNotification_clkntfx, kInfra, 4, {0}, kClkntfx, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Hooks().clear();
        handled.clear();
        c.enable();
        ASSERT_EQ(Sim().notify_words(c.component, c.number, c.words), 1u);
        ASSERT_TRUE(Hooks().wait_for(c.itf, 4, int(c.number)));
        c.disable();

        // Kinds 3 and 4 around the program's handler, and never kind 5; or
        // the default's kind 5 between them.
        const Sequence expected =
            c.own ? Sequence{{kGlobal, 3}, {c.itf, 3}, {kHandler, 0}, {kGlobal, 4}, {c.itf, 4}}
                  : Sequence{{kGlobal, 3}, {c.itf, 3}, {kGlobal, 5}, {c.itf, 5}, {kGlobal, 4}, {c.itf, 4}};
        EXPECT_EQ(Hooks().sequence(int(c.number)), expected);
        if (c.own) {
            ASSERT_EQ(handled.items().size(), 1u);
            EXPECT_EQ(handled.items()[0], c.args);
        } else {
            EXPECT_TRUE(handled.items().empty());
        }
    }
}

TEST_F(OwnHandler, TheConnectivityModuleIsCarriedToo)
{
    unsigned int out = 0;
    Bytes reply(21 + 3, 0);
    put32(reply, 16, 0x1234u);
    Sim().set_reply(kConn, 93, {0, 8, reply});
    EXPECT_EQ(plfapiconn_urlsrcvid_OpenUrl(1, "abc", 2, &out), 8);
    auto call = sent(93, 24);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->component, kConn);
    EXPECT_EQ(out, 0x1234u);
}

// The program's handler: its arguments to the mailbox, and its place among
// the hook reports (as a report of kind 0 to the tag kHandler).
void handler_called(int number, std::vector<unsigned int> args)
{
    handled.put(std::move(args));
    Hooks().add(kHandler, 0, number, nullptr);
}

}  // namespace

extern "C" void plfapisrc_brkN_OnDestinationStatusChanged(unsigned int w0, unsigned int w1)
{
    handler_called(0, {w0, w1});
}

extern "C" void plfapiinfra_clkntf_OnAlarm(void) { handler_called(2, {}); }

int main(int argc, char **argv)
{
    return run_tests(argc, argv, {plfapisrc_Init, plfapiinfra_Init, plfapiconn_Init},
                     {plfapiconn_Exit, plfapiinfra_Exit, plfapisrc_Exit});
}
