// FusionDaleInit fails: the configuration cannot be read. FusionDale reads it
// once per process, so each case runs in a process of its own (death-test
// style), whose first Init gets an option value that does not parse.
#include <kvApi_client.h>

#include <direct.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The child's exit code: 0 when Init returned -1 and left the caller's count.
[[noreturn]] void first_init_with_a_bad_option(bool quiet)
{
    // The television is named on loopback in case the step did not fail.
    setenv("FDARGS", "remote=127.0.0.1:9", 1);
    if (quiet)
        direct_config->quiet = DMT_ERROR;
    char prog[] = "prog", bad[] = "--fd:session=none";
    char *argv[] = {prog, bad, nullptr};
    int argc = 2;
    int result = kvApi_Init(argc, argv);
    kvApi_Exit();
    std::exit(result == -1 && argc == 2 ? 0 : 1);
}

TEST(InitConfig, UnreadableConfigurationReportsFusionDaleInitAndReturnsMinus1)
{
    EXPECT_EXIT(first_init_with_a_bad_option(false), testing::ExitedWithCode(0),
                testing::HasSubstr("(!) [kvApi-client] FusionDaleInit() failed!\n    --> "));
}

TEST(InitConfig, UnreadableConfigurationQuietPrintsNoMessageOfItsOwn)
{
    EXPECT_EXIT(first_init_with_a_bad_option(true), testing::ExitedWithCode(0),
                testing::Not(testing::HasSubstr("[kvApi-client]")));
}

}  // namespace
