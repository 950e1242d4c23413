// A second kvlibrc_Init without kvlibrc_Exit: only the newer interface is
// kept and the earlier one is not released, so its connection stays open for
// the rest of the process. That is why this case has a program of its own.
#include "key_events.h"

#include <kestrel.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define KEYTEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYTEST_LSAN 1
#endif
#endif
#ifdef KEYTEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using keytest::ExpectEvents;
using keytest::Sim;

namespace {

TEST(SecondInit, KeepsTheNewerInterfaceAndLeavesTheEarlierOneOpen)
{
    ASSERT_TRUE(keytest::AllConnectionsClosed());
    const size_t opened = Sim().connections_opened();
    const size_t closed = Sim().connections_closed();
    {
#ifdef KEYTEST_LSAN
        // The earlier interface is never released, as the caller's mistake implies.
        __lsan::ScopedDisabler never_released;
#endif
        ASSERT_EQ(kvlibrc_Init(nullptr, nullptr), DFB_OK);
    }
    ASSERT_EQ(kvlibrc_Init(nullptr, nullptr), DFB_OK);
    kvlibrc_KeyDown(3, 0, 5);
    ExpectEvents(Sim().events(), {{1, 0x03000005, 0x35}});
    EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
    EXPECT_EQ(kvlibrc_Exit(), DFB_OK);  // closed now: the earlier one is not released either

    // The earlier interface still holds the connection: the next opening
    // shares it instead of opening another one.
    ASSERT_EQ(kvlibrc_Init(nullptr, nullptr), DFB_OK);
    EXPECT_EQ(Sim().connections_opened() - opened, 1u);
    EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
    EXPECT_EQ(Sim().connections_opened() - opened, 1u);
    EXPECT_EQ(Sim().connections_closed() - closed, 0u);
}

}  // namespace

int main(int argc, char **argv)
{
    return keytest::RunWithSimulator(argc, argv);
}
