// The configuration and the message printers when allocations fail: the
// inits return DR_NOLOCALMEMORY with one line instead of throwing, and leave
// the argument vector in order; the printers need no allocation at all.
#include "config_env.h"

#include "../support/fail_alloc.h"

#include <divine.h>
#include <fusiondale.h>
#include <log.h>

#include <algorithm>

namespace {

// An upper bound on the allocations allowed. The loop normally ends earlier, at the first run in
// which no allocation was refused.
constexpr long kMaxAllocations = 20000;

// `left` keeps the order of `all` and every entry of `kept`.
bool in_order_keeping(const std::vector<std::string> &left, const std::vector<std::string> &all,
                      const std::vector<std::string> &kept) {
    auto it = all.begin();
    for (const std::string &s : left) {
        it = std::find(it, all.end(), s);
        if (it == all.end())
            return false;
        ++it;
    }
    return std::all_of(kept.begin(), kept.end(),
                       [&](const std::string &k) { return std::find(left.begin(), left.end(), k) != left.end(); });
}

struct File {
    const char *path;  // below the test's root folder
    const char *text;  // "{root}" stands for the root folder
};

std::string with_root(std::string text, const std::string &root) {
    // The 6 is the length of "{root}". Every occurrence is replaced, not only the first.
    for (size_t pos; (pos = text.find("{root}")) != std::string::npos;)
        text.replace(pos, 6, root);
    return text;
}

// One init under test, with its files, environment variable, argument vector, the arguments it
// must leave, and the outcome it must give once memory suffices.
struct Side {
    const char *name;
    DirectResult (*init)(int *, char *(*[]));
    std::vector<File> files;
    const char *variable;
    const char *env;
    std::vector<std::string> argv;
    std::vector<std::string> plain;  // the arguments that are never taken
    tvlink::RemoteTarget (*remote)();
    // For example, 7002 from the last "--dfb:" argument wins over 7000 from the program file and
    // 7001 from the earlier argument.
    int port;  // the last remote of all sources
    const char *out_of_memory;  // the line of an allocation that failed
};

void PrintTo(const Side &side, std::ostream *os) { *os << side.name; }

class AllocationFailure : public ConfigEnv, public ::testing::WithParamInterface<Side> {};

// For n = 0, 1, 2 and up, the test reruns the init from a fresh state with failalloc armed at n.
// It checks that each run either fails with DR_NOLOCALMEMORY and one message, or, once nothing is
// refused, succeeds with the full result.
TEST_P(AllocationFailure, InitReturnsAndKeepsTheArgumentsInOrder) {
    const Side &side = GetParam();
    bool finished = false;
    for (long n = 0; n <= kMaxAllocations && !finished; ++n) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(n));
        // Reset first, because a configuration is read only once per process (see
        // config_test.cpp). Without the reset, every run after the first would read nothing.
        tvlink::config_reset_for_tests();
        for (const File &f : side.files)
            write(root_ / f.path, with_root(f.text, root_.string()));
        setenv(side.variable, side.env, 1);
        Args args(side.argv);
        testing::internal::CaptureStderr();
        DirectResult result = DR_FAILURE;
        long refused;
        bool threw = false;
        {
            failalloc::Armed arm(n);
            try {
                result = side.init(&args.argc, &args.argv);
            } catch (...) {
                threw = true;
            }
            // Read while still armed, in the same scope as the init.
            refused = failalloc::failures();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(threw) << "an exception reached the caller";
        // No refusal means this run had all the memory it asked for, so it is the last run and
        // must give the full result.
        finished = refused == 0;
        if (finished) {
            ASSERT_EQ(result, DR_OK) << log;
            EXPECT_EQ(args.left(), side.plain);
            EXPECT_EQ(side.remote().port, side.port);
        } else {
            ASSERT_EQ(result, DR_NOLOCALMEMORY) << log;
            // Exactly one out-of-memory line, however many allocations failed after the first.
            EXPECT_EQ(occurrences(log, side.out_of_memory), 1u) << log;
            EXPECT_TRUE(in_order_keeping(args.left(), side.argv, side.plain)) << ::testing::PrintToString(args.left());
        }
        // Slots from the new argc up to the original size, terminator included, must be null, so
        // no moved or removed argument is left behind.
        for (size_t i = static_cast<size_t>(args.argc); i <= side.argv.size(); ++i)
            EXPECT_EQ(args.argv[i], nullptr) << "slot " << i;
    }
    EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(
    Config, AllocationFailure,
    ::testing::Values(
        Side{"DiVineInit",
             DiVineInit,
             {{"etc/directfbrc", "player-name=A long name for a player\nquiet=once\ninclude={root}/inc\n"},
              {"inc", "player-uuid=a uuid of 15 chars\n"},
              {"home/.directfbrc.prog", "mode=1280x720\nremote=127.0.0.1:7000\n"}},
             "DFBARGS",
             "player-vendor=A vendor name that needs memory,no-quiet=once,system=x11",
             {"prog", "a", "--dfb:player-model=K1,remote=127.0.0.1:7001", "b", "--dfb:remote=127.0.0.1:7002", "c"},
             {"prog", "a", "b", "c"},
             tvlink::dfb_remote,
             7002,
             "(!) DirectFB/Config: Out of memory!\n"},
        Side{"FusionDaleInit",
             FusionDaleInit,
             {{"etc/fusiondalerc", "coma-allow\nforce-slave\ncoma-shmpool-size=1024\n"},
              {"home/.fusiondalerc", "remote=127.0.0.1:7100\n"}},
             "FDARGS",
             "coma-deny=IPC_plfapisrc,tmpfs=/dev/shm,remote=127.0.0.1:7101",
             {"prog", "x", "--fd:session=1,remote=127.0.0.1:7102", "--fd:no-banner", "y"},
             {"prog", "x", "y"},
             tvlink::fd_remote,
             7102,
             "(!) FusionDale/Config: Out of memory!\n"}),
    [](const testing::TestParamInfo<Side> &info) { return std::string(info.param.name); });

// The printers write from fixed buffers: with no memory left they still write.
TEST(PrintersWithoutMemory, NeedNoAllocation) {
    testing::internal::CaptureStderr();
    {
        // With 0 allowed, any allocation by a printer would count as a failure.
        failalloc::Armed arm(0);
        direct_messages_error("error %d\n", 1);
        direct_messages_derror(DR_NOLOCALMEMORY, "derror\n");
        DirectFBError("text", DR_IO);
        tvlink::log_info("info\n");
        tvlink::log_warning("f.cpp", "g", 2, "warning");
        tvlink::log_perror(ENOENT, "perror\n");
        EXPECT_EQ(failalloc::failures(), 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(!) error 1\n"
              "(!) derror\n    --> Out of memory!\n"
              "(#) DirectFBError [text]: General I/O error!\n"
              "(*) info\n"
              " (!!!)  *** WARNING [warning] *** [f.cpp:2 in g()]\n"
              "(!) perror\n    --> No such file or directory\n");
}

}  // namespace
