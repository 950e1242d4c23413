// A program ends when it says so: exit() from a notification handler or from
// the main thread while a handler runs ends the process with its status,
// whether the modules were ended first or not; and a library unloaded after
// every module's _Exit leaves no thread of its own behind.
//
// Each case is a child process (exit_child, unload_child) against the
// simulator of this program, over loopback; a child that has not ended by
// its deadline is killed and the case fails.
#include "plf_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace plftest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kOnAlarm = 2;  // clkntf OnAlarm on the infrastructure component
constexpr auto kDeadline = 20s;   // generous: ThreadSanitizer builds run slowly

// A child process whose standard output is read through a pipe.
class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        // The child reaches the television named in FDARGS; DirectFB's side
        // is named too, so that nothing of it looks on the LAN.
        if (const char *fd = std::getenv("FDARGS"))
            setenv("DFBARGS", fd, 1);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return pid_ > 0; }

    // Whether the child printed `line` (as a line of its own) in time.
    bool says(const std::string &line, std::chrono::milliseconds within)
    {
        const auto until = std::chrono::steady_clock::now() + within;
        while (seen_.find(line + "\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[256];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // The child's wait status once it has ended, or -1 when it has not ended
    // by the deadline (it is killed then).
    int wait_end(std::chrono::milliseconds within)
    {
        const auto until = std::chrono::steady_clock::now() + within;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until)
                return -1;
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string seen_;
};

std::string describe(int status)
{
    if (status == -1)
        return "did not end within " + std::to_string(kDeadline.count()) + " s";
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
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
    Child child({EXIT_CHILD, c.where.child_where, c.ended ? "ended" : "open"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.says("ready", kDeadline));
    for (bool async : c.where.notifications)
        EXPECT_EQ(Sim().notify_words(kInfra, kOnAlarm, {0}, async), 1u);
    const int status = child.wait_end(kDeadline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << describe(status);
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
    Child child({UNLOAD_CHILD, KESTREL_LIBRARY, std::to_string(2 * kEach)});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.says("ready", kDeadline));
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(Sim().notify_words(kInfra, kOnAlarm, {0}, /*async=*/true), 1u);
        EXPECT_EQ(Sim().notify_words(kInfra, kOnAlarm, {0}, /*async=*/false), 1u);
    }
    const int status = child.wait_end(kDeadline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
        << describe(status) << " (5: a library still mapped, 6: a thread of the connection left)";
}

}  // namespace

int main(int argc, char **argv)
{
    return plftest::run_tests(argc, argv);
}
