// A program ends when it says so: exit() from a notification handler or from
// the main thread while a handler runs ends the process with its status,
// whether the modules were ended first or not; and a library unloaded after
// every module's _Exit leaves no thread of its own behind.
//
// Each case is a child process (exit_child, unload_child) against the
// simulator of this program, over loopback; a child that has not ended by
// its deadline is killed and the case fails.
#include "plf_test_support.h"

#include "../support/child_process.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace plftest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kOnAlarm = 2;  // clkntf OnAlarm on the infrastructure component
constexpr auto kDeadline = 20s;   // generous: ThreadSanitizer builds run slowly

// The child reaches the television named in FDARGS; DirectFB's side is
// named too, so that nothing of it looks on the LAN. Its standard error goes
// with the test's own.
ChildProcess start_child(std::vector<std::string> argv)
{
    if (const char *fd = std::getenv("FDARGS"))
        setenv("DFBARGS", fd, 1);
    return ChildProcess(std::move(argv), /*capture_errors=*/false);
}

std::string describe(int status)
{
    if (status == -1)
        return "did not end within " + std::to_string(kDeadline.count()) + " s";
    if (status > 128)
        return "ended by signal " + std::to_string(status - 128);
    return "exited with " + std::to_string(status);
}

// Where exit() is called, and the notifications (true: asynchronous) that
// the television sends to the child's OnAlarm handler, in order.
struct Where {
    const char *name;
    const char *child_where;
    std::vector<bool> notifications;
};

const Where kWheres[] = {
    {"SyncHandler", "handler", {false}},
    {"AsyncHandler", "handler", {true}},
    {"MainWhileSyncHandlerRuns", "main", {false}},
    {"MainWhileAsyncHandlerRuns", "main", {true}},
    {"SyncHandlerWhileAsyncHandlerBlocks", "after-blocked", {true, false}},
    {"AsyncHandlerWhileAsyncHandlerBlocks", "after-blocked", {true, true}},
};

struct ExitCase {
    Where where;
    bool ended;  // the modules' _Exit before exit()
};

void PrintTo(const ExitCase &c, std::ostream *os)
{
    *os << c.where.name << (c.ended ? ", modules ended first" : ", modules open");
}

std::vector<ExitCase> exit_cases()
{
    std::vector<ExitCase> cases;
    for (const Where &w : kWheres)
        for (bool ended : {true, false})
            cases.push_back({w, ended});
    return cases;
}

class ExitFrom : public SimTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(ExitFrom, EndsTheProcessWithItsStatus)
{
    const ExitCase &c = GetParam();
    ChildProcess child = start_child({EXIT_CHILD, c.where.child_where, c.ended ? "ended" : "open"});
    ASSERT_EQ(child.line(kDeadline), "ready");
    for (bool async : c.where.notifications)
        EXPECT_EQ(Sim().notify_words(kInfra, kOnAlarm, {0}, async), 1u);
    const int status = child.end(0, kDeadline);
    EXPECT_EQ(status, 7) << describe(status);
    // The child's connection is gone for the television too.
    EXPECT_TRUE(Sim().wait_until([] { return Sim().listeners(kInfra, kOnAlarm) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Table, ExitFrom, testing::ValuesIn(exit_cases()),
                         [](const testing::TestParamInfo<ExitCase> &info) {
                             return std::string(info.param.where.name) +
                                    (info.param.ended ? "_ModulesEnded" : "_ModulesOpen");
                         });

// Asynchronous and synchronous notifications right before both modules end:
// once dlclose returns, the library is unmapped and none of its threads is
// left (a thread that ran on would fault in the child).
TEST_F(SimTest, UnloadAfterExitLeavesNoThreadOfTheLibrary)
{
    constexpr int kEach = 64;
    ChildProcess child = start_child({UNLOAD_CHILD, KESTREL_LIBRARY, std::to_string(2 * kEach)});
    ASSERT_EQ(child.line(kDeadline), "ready");
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(Sim().notify_words(kInfra, kOnAlarm, {0}, /*async=*/true), 1u);
        EXPECT_EQ(Sim().notify_words(kInfra, kOnAlarm, {0}, /*async=*/false), 1u);
    }
    const int status = child.end(0, kDeadline);
    EXPECT_EQ(status, 7) << describe(status) << " (5: a library still mapped, 6: a thread of the connection left)";
}

}  // namespace

int main(int argc, char **argv)
{
    return plftest::run_tests(argc, argv);
}
