// kvlibrc_Init hands the program's argument count and vector to the
// configuration reader as they are: the first opening of this process takes
// the television from a "--dfb:" option in the vector given to it. DFBARGS
// names a loopback port that nobody listens on, so an opening that ignored the
// vector would fail instead of reaching the simulator.
#include "key_events.h"

#include <kestrel.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

TEST(InitArguments, TheVectorGivenNamesTheTelevisionAndLosesItsOption)
{
    // A bound port that is not listening: every connection to it is refused.
    const int dead = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(dead, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(dead, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string dead_remote = "remote=127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ASSERT_EQ(setenv("DFBARGS", dead_remote.c_str(), 1), 0);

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
    close(dead);
}

}  // namespace
