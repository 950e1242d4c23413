// No exception crosses a module's C interface: allocations of the calling
// thread that fail (through tests/support/fail_alloc.h, in this file only)
// in Init, Exit, a stub and subscription, and hooks and handlers of the
// program that throw. Each entry point ends as its failed call would, with
// the error line of the step that failed, and leaves nothing half-made.
#include "fail_alloc.h"

#include <kvApi_client.h>
#include <plfapiinfra_client.h>
#include <plfapisrc_client.h>

#include "plf_test_support.h"

#include <gmock/gmock.h>

#include <stdexcept>

using namespace plftest;
using testing::HasSubstr;

namespace {

// How many allocations an entry point may make at the most before it works:
// the loops below stop there.
constexpr long kEnough = 2000;

// One error message of the library's style: "(!) text", perhaps followed by
// "    --> description", each line ending in a newline; `what` within it.
testing::Matcher<std::string> one_error_naming(const std::string &what)
{
    return testing::AllOf(testing::MatchesRegex("\\(!\\) [^\n]*\n(    --> [^\n]*\n)?"), HasSubstr(what));
}

class NoThrow : public SimTest {
protected:
    void TearDown() override
    {
        plfapiinfra_Exit();
        plfapisrc_Exit();
        plfapiinfra_RegisterHookGlobal(nullptr);
        plfapisrc_RegisterHookGlobal(nullptr);
        SimTest::TearDown();
    }
    static void all_closed()
    {
        ASSERT_TRUE(Sim().wait_until([] { return Sim().connections_closed() == Sim().connections_opened(); }));
    }
};

// The line Init prints for each result it returns.
const char *init_line(int result)
{
    switch (result) {
    case -2: return "(!) [plfapisrc-client] FusionDaleCreate() failed!\n";
    case -3: return "(!) [plfapisrc-client] IFusionDale::EnterComa('IPC_plfapisrc') failed!\n";
    case -4: return "(!) [plfapisrc-client] IComa::GetComponent('CPlatformApiSource') failed!\n";
    default: return "no line";
    }
}

// The first Init of a process reads the configuration, and fails there when
// no allocation is allowed. A process of its own: the death-test style that
// starts the program anew, where nothing has read the configuration yet.
[[noreturn]] void first_init_with_no_allocation()
{
    setenv("FDARGS", "remote=127.0.0.1:9", 1);  // loopback, should the reading get that far
    int result = 0;
    {
        failalloc::Armed arm(0);
        result = kvApi_Init(0, nullptr);
    }
    std::exit(result == -1 ? 0 : 1);
}

TEST(NoThrowFirstInit, ReadingTheConfigurationWithNoAllocationReturnsMinus1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_init_with_no_allocation(), testing::ExitedWithCode(0),
                HasSubstr("(!) [kvApi-client] FusionDaleInit() failed!\n    --> "));
}

TEST_F(NoThrow, InitWithTooFewAllocationsReturnsItsStepsResult)
{
    // The configuration is read by the first Init of the process; from then
    // on Init connects, enters the Coma and takes the component.
    ASSERT_EQ(plfapisrc_Init(0, nullptr), 0);
    plfapisrc_Exit();
    int result = -1;
    long allowed = 0;
    for (; allowed < kEnough; ++allowed) {
        std::string log = stderr_of([&] {
            failalloc::Armed arm(allowed);
            result = plfapisrc_Init(0, nullptr);
        });
        if (result == 0)
            break;
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        EXPECT_THAT(result, testing::AnyOf(-2, -3, -4));
        EXPECT_THAT(log, HasSubstr(init_line(result)));
        // What the failed Init took, Exit gives back.
        plfapisrc_Exit();
        EXPECT_EQ(plfapisrc_conf_SetTunerMedium(1), 0);
        all_closed();
    }
    EXPECT_EQ(result, 0) << "Init failed with " << kEnough << " allocations allowed";
    EXPECT_GT(allowed, 0);
}

TEST_F(NoThrow, StubWithTooFewAllocationsReturns0)
{
    ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
    // A subscription has the connection's own threads read the answers: the
    // allocations that fail are then the stub's and its request's.
    plfapiinfra_EnableNotification_clkntf();
    Bytes r(12, 0);
    put32(r, 8, 0x66u);
    Sim().set_reply(kInfra, 221, {0, 7, r});
    int result = 0;
    unsigned int strength = 5;
    long allowed = 0;
    for (; allowed < kEnough; ++allowed) {
        strength = 5;
        std::string log = stderr_of([&] {
            failalloc::Armed arm(allowed);
            result = plfapiinfra_net2_WifiGetEffectiveSignalStrength(2, &strength);
        });
        if (result != 0)
            break;
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        EXPECT_EQ(strength, 5u);  // what the request held, as after a failed call
        // No buffer: the engine's own line (after the connection layer's);
        // or the call failed: one message.
        EXPECT_THAT(log, testing::AnyOf(HasSubstr("(!) IComa::GetLocal failed for 12 bytes)\n    --> Out of memory!\n"),
                                        one_error_naming("IComaComponent::Call")));
    }
    EXPECT_EQ(result, 7);
    EXPECT_EQ(strength, 0x66u);
    EXPECT_GT(allowed, 0);
    plfapiinfra_DisableNotification_clkntf();
}

TEST_F(NoThrow, SubscriptionWithTooFewAllocationsGoesOnWithTheNext)
{
    ASSERT_EQ(plfapisrc_Init(0, nullptr), 0);
    for (long allowed = 0; allowed < kEnough; ++allowed) {
        Sim().clear_records();
        std::string log = stderr_of([&] {
            failalloc::Armed arm(allowed);
            plfapisrc_EnableNotification_srcN();
        });
        const std::vector<tvsim::ListenRecord> listens = Sim().listens();
        plfapisrc_DisableNotification_srcN();
        if (log.empty()) {
            EXPECT_EQ(listened(kSource, true), range(6, 8));
            return;
        }
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        // One message for each Listen that failed.
        EXPECT_THAT(log, testing::MatchesRegex("(\\(!\\) [^\n]*IComaComponent::Listen[^\n]*\n(    --> [^\n]*\n)?)+"));
    }
    FAIL() << "Listen failed with " << kEnough << " allocations allowed";
}

TEST_F(NoThrow, ExitWithTooFewAllocationsGivesUpEveryHandle)
{
    for (long allowed = 0; allowed < 40; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
        {
            failalloc::Armed arm(allowed);
            plfapiinfra_Exit();
        }
        Sim().clear_records();
        EXPECT_EQ(plfapiinfra_uartprint_Enable(), 0);  // stopped: no call
        EXPECT_TRUE(Sim().calls().empty());
        all_closed();
    }
}

[[noreturn]] void throwing_hook(int, int, const void *) { throw std::runtime_error("hook"); }

TEST_F(NoThrow, HookThatThrowsIsToldAndTheCallGoesOn)
{
    ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
    Sim().set_reply(kInfra, 269, {0, 4, std::nullopt});
    plfapiinfra_RegisterHookGlobal(throwing_hook);
    int result = 0;
    std::string log = stderr_of([&] { result = plfapiinfra_uartprint_Enable(); });
    EXPECT_EQ(result, 4);
    EXPECT_TRUE(sent(269, 4));
    EXPECT_EQ(log, "(!) [plfapiinfra-client] ClientHook(1, 269) failed!\n    --> General failure!\n"
                   "(!) [plfapiinfra-client] ClientHook(2, 269) failed!\n    --> General failure!\n");

    log = stderr_of([] { plfapiinfra_Hook_CallPosted(77, nullptr); });
    EXPECT_EQ(log, "(!) [plfapiinfra-client] ClientHook(16, 77) failed!\n    --> General failure!\n");
}

Mailbox<int> handled;

// A handler and a hook that throw on the dispatch thread: both are told, the
// hooks after them still run, and the next notification is delivered.
TEST_F(NoThrow, HandlerThatThrowsIsToldAndTheNextNotificationArrives)
{
    ASSERT_EQ(plfapisrc_Init(0, nullptr), 0);
    handled.clear();
    testing::internal::CaptureStderr();
    plfapisrc_RegisterHook_brkN(record_hook<kItf>);
    plfapisrc_EnableNotification(0);
    for (uint32_t i = 1; i <= 2; ++i) {
        ASSERT_EQ(Sim().notify_words(kSource, 0, {i, 0}), 1u);
        ASSERT_TRUE(Hooks().wait_any([&](const HookCall &c) { return c.kind == 4 && c.id == 0 && c.who == kItf; }));
        ASSERT_TRUE(handled.wait_count(i));
        Hooks().clear();
    }
    plfapisrc_DisableNotification(0);
    plfapisrc_RegisterHook_brkN(nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handled.items(), (std::vector<int>{1, 2}));
    EXPECT_EQ(log, "(!) [plfapisrc-client] The handler of notification 0 failed!\n    --> General failure!\n"
                   "(!) [plfapisrc-client] The handler of notification 0 failed!\n    --> General failure!\n");
}

}  // namespace

extern "C" void plfapisrc_brkN_OnDestinationStatusChanged(unsigned int w0, unsigned int)
{
    handled.put(int(w0));
    throw std::runtime_error("handler");
}
