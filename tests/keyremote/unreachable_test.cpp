// The key remote when no television answers: the remote names a loopback port
// that is bound but not listening, so every connection attempt is refused.
#include <kestrel.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class NoTelevision : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Holding the port bound keeps anything else from listening on it.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        const std::string args = "remote=127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        ASSERT_EQ(setenv("DFBARGS", args.c_str(), 1), 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
};

TEST(NoTelevision, OpeningFails)
{
    EXPECT_NE(kvlibrc_Init(nullptr, nullptr), DFB_OK);
    EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
}

TEST(NoTelevision, KeysAndTextReturnZeroAndPrintNothingOnStdout)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Send_cmd("VolUp", 2), DFB_OK);
    EXPECT_EQ(Send_cmd("HK_ORIEL_START", 0), DFB_OK);  // no "ReturnKey" line: nothing was sent
    EXPECT_EQ(Send_str("a Z"), DFB_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NoTelevision);
    return RUN_ALL_TESTS();
}
