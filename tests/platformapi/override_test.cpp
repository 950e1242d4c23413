// A program's own notification handlers replace the library's defaults, with
// no registration: built once against libkestrel and once against
// kvclient.o. The handlers below are the program's.
#include <plfapisrc_client.h>

#include "plf_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace plftest;

// Defining this symbol replaces the library's default handler. It logs the two words under kind 0
// and id 0, so the log shows exactly where it runs among the hooks.
extern "C" void plfapisrc_brkN_OnDestinationStatusChanged(unsigned int w0, unsigned int w1)
{
    HookLog::get().add(("handler " + std::to_string(w0) + " " + std::to_string(w1)).c_str(), 0, 0, nullptr);
}

// Notification 7 carries no word, so this handler takes no argument; it is logged as kind 0 with
// id 7.
extern "C" void plfapisrc_srcN_OnSourceSettingsApplied(void)
{
    HookLog::get().add("handler", 0, 7, nullptr);
}

namespace {

// Polls the hook log every millisecond for up to five seconds, and reports whether it reached n
// entries.
bool eventually(size_t n)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (HookLog::get().calls().size() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return HookLog::get().calls().size() >= n;
}

TEST(Override, ProgramHandlersReplaceTheDefaults)
{
    ASSERT_EQ(plfapisrc_Init(0, nullptr), 0);
    plfapisrc_RegisterHookGlobal(global_hook);
    plfapisrc_RegisterHook_brkN(itf_hook);
    plfapisrc_EnableNotification_brkN();
    plfapisrc_EnableNotification_srcN();

    HookLog::get().clear();
    ASSERT_EQ(sim()->notify_words(kSource, 0, {7, 8}), 1u);
    ASSERT_TRUE(eventually(5));
    // The program's handler runs between kind 3 and kind 4, and no kind 5 appears, because the
    // default handler is not called.
    EXPECT_EQ(HookLog::get().calls(),
              (std::vector<HookCall>{hc("global", 3, 0), hc("itf", 3, 0), hc("handler 7 8", 0, 0),
                                     hc("global", 4, 0), hc("itf", 4, 0)}));

    HookLog::get().clear();
    ASSERT_EQ(sim()->notify(kSource, 7, {0, 0, 0, 0}), 1u);
    // Only three entries appear, because no srcN interface hook is registered; the global hook
    // surrounds the program's handler.
    ASSERT_TRUE(eventually(3));
    EXPECT_EQ(HookLog::get().calls(),
              (std::vector<HookCall>{hc("global", 3, 7), hc("handler", 0, 7), hc("global", 4, 7)}));

    // A notification the program does not handle still reaches the default.
    HookLog::get().clear();
    ASSERT_EQ(sim()->notify_words(kSource, 1, {1, 2}), 1u);
    ASSERT_TRUE(eventually(6));
    // Notification 1 has no handler of the program, so the default runs and reports kind 5 as the
    // third entry.
    EXPECT_EQ(HookLog::get().calls()[2], hc("global", 5, 1));

    // With no fixture to clean up, the test unregisters its hooks and subscriptions itself, before
    // Exit.
    plfapisrc_RegisterHookGlobal(nullptr);
    plfapisrc_RegisterHook_brkN(nullptr);
    plfapisrc_DisableNotification_brkN();
    plfapisrc_DisableNotification_srcN();
    plfapisrc_Exit();
}

}  // namespace
