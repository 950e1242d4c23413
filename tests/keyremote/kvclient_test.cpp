// A program linked against the relocatable kvclient.o and libtvlink sends
// keys and an activity to the simulator.
#include "key_events.h"

#include <kestrel.h>

#include <gtest/gtest.h>

using keytest::ExpectEvents;
using keytest::Sim;

namespace {

TEST(Kvclient, SendsAKeyAndAnActivity)
{
    ASSERT_EQ(kvlibrc_Init(nullptr, nullptr), DFB_OK);
    kvlibrc_KeyDown(3, 0, 16);
    kvlibrc_KeyUp(3, 0, 16);
    ::testing::internal::CaptureStdout();
    kvlibrc_RequestActivity(4, 1, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ReturnKey retval = 0\n");
    EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
    ExpectEvents(Sim().events(), {{1, 0x03000010, 0xF04C}, {2, 0x03000010, 0xF04C}, {1, 0x23000001, 0xF030}});
    EXPECT_TRUE(keytest::AllConnectionsClosed());
}

}  // namespace

int main(int argc, char **argv)
{
    return keytest::RunWithSimulator(argc, argv);
}
