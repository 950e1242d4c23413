// The key remote when no television answers: the remote names a loopback port
// that is bound but not listening, so every connection attempt is refused.
#include "refusing_port.h"

#include <kestrel.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

class NoTelevision : public ::testing::Environment {
public:
    void SetUp() override
    {
        port_ = std::make_unique<keytest::RefusingPort>();
        ASSERT_TRUE(port_->ok());
        const std::string args = "remote=" + port_->remote();
        ASSERT_EQ(setenv("DFBARGS", args.c_str(), 1), 0);
    }
    void TearDown() override { port_.reset(); }

private:
    std::unique_ptr<keytest::RefusingPort> port_;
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
