// kvlibrc_Init hands the program's argument count and vector to the
// configuration reader as they are: the first opening of this process takes
// the television from a "--dfb:" option in the vector given to it. DFBARGS
// names a loopback port that nobody listens on, so an opening that ignored the
// vector would fail instead of reaching the simulator.
#include "key_events.h"
#include "refusing_port.h"

#include <kestrel.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

TEST(InitArguments, TheVectorGivenNamesTheTelevisionAndLosesItsOption)
{
    const keytest::RefusingPort dead;
    ASSERT_TRUE(dead.ok());
    ASSERT_EQ(setenv("DFBARGS", ("remote=" + dead.remote()).c_str(), 1), 0);

    tvsim::Simulator sim;
    std::string program = "keyremote_init_args", option = "--dfb:remote=" + sim.remote(), kept = "--other";
    char *vector[] = {program.data(), option.data(), kept.data(), nullptr};
    int count = 3;
    char **argv = vector;

    ::testing::internal::CaptureStderr();
    const DFBResult opened = kvlibrc_Init(&count, &argv);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, DFB_OK) << err;
    EXPECT_EQ(err, "") << "the given vector is read, not the process's own command line";
    EXPECT_EQ(sim.connections_opened(), 1u);

    // The option was taken out of the caller's own array.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(argv, vector);
    EXPECT_EQ(vector[1], kept.data());
    EXPECT_EQ(vector[2], nullptr);

    kvlibrc_KeyDown(3, 0, 16);
    EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
    keytest::ExpectEvents(sim.events(), {{1, 0x03000010, 0xF04C}});
}

}  // namespace
