// The first configuration read and the printers, from several threads at once.
#include "config_env.h"

#include <log.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace {

// The number of concurrent threads used by both thread tests below.
constexpr int kThreads = 8;

using ConfigThreads = ConfigEnv;

// Two files in the system folder, one per side. Every thread runs both inits; results[i] keeps
// FusionDale's error if it failed, otherwise DirectFB's result.
TEST_F(ConfigThreads, OneThreadReadsTheRestWait) {
    write(etc_ / "fusiondalerc", "remote=tv:1234\n");
    write(etc_ / "directfbrc", "remote=tv:4321\n");
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    // The slots start at DR_FAILURE, so a thread that never stored its result fails the check.
    std::vector<DirectResult> results(kThreads, DR_FAILURE);
    // The vectors are sized before any thread starts, so each thread writes only its own slot and
    // nothing reallocates while they run.
    std::vector<tvlink::RemoteTarget> fd_seen(kThreads), dfb_seen(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Args a({"prog"});
            DirectResult fd = tvlink::fd_config_init(&a.argc, &a.argv);
            DirectResult dfb = tvlink::dfb_config_init(&a.argc, &a.argv);
            results[i] = fd != DR_OK ? fd : dfb;
            // Once init returned, the configuration is complete.
            fd_seen[i] = tvlink::fd_remote();
            dfb_seen[i] = tvlink::dfb_remote();
        });
    }
    for (auto &t : threads)
        t.join();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string note = "Parsing config file '" + (etc_ / "fusiondalerc").string() + "'";
    ASSERT_NE(log.find(note), std::string::npos) << log;
    // find and rfind give the same position only when the note occurs once, showing that a single
    // thread parsed the FusionDale file.
    EXPECT_EQ(log.find(note), log.rfind(note)) << "read more than once:\n" << log;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], DR_OK);
        // Checked per thread: even the threads that waited saw both ports once their init calls
        // returned.
        EXPECT_EQ(fd_seen[i].port, 1234);
        EXPECT_EQ(dfb_seen[i].port, 4321);
    }
}

// Each message is one write: lines of different threads never mix.
TEST(PrinterThreads, LinesStayWhole) {
    constexpr int kLines = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i] {
            for (int n = 0; n < kLines; ++n) {
                direct_messages_derror(DR_TIMEOUT, "thread %d line %d\n", i, n);
                DirectFBError("t", DR_BUSY);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::string line;
    int derror = 0, arrow = 0, dfb = 0;
    bool arrow_next = false;  // a derror's description follows its text at once
    // Each line must be a derror text, the arrow line right after it, or a whole DirectFBError
    // line; anything else counts as mixed.
    while (std::getline(in, line)) {
        if (arrow_next) {
            EXPECT_EQ(line, "    --> Operation timed out!");
            ++arrow;
            arrow_next = false;
        } else if (line == "(#) DirectFBError [t]: Resource is busy!") {
            ++dfb;
        } else if (line.rfind("(!) thread ", 0) == 0) {
            ++derror;
            arrow_next = true;
        } else {
            ADD_FAILURE() << "mixed line: " << line;
        }
    }
    // Equal counts of all three kinds, 8 × 200 = 1600 each, show that no line was lost or split.
    EXPECT_EQ(derror, kThreads * kLines);
    EXPECT_EQ(arrow, kThreads * kLines);
    EXPECT_EQ(dfb, kThreads * kLines);
}

// The log is replaced while other threads write: every line ends up whole,
// in one of the logs.
TEST_F(ConfigThreads, LinesStayWholeWhileTheLogIsReplaced) {
    // Four writers of 300 lines each, while the log is switched among ten files.
    constexpr int kWriters = 4;
    constexpr int kLines = 300;
    constexpr int kFiles = 10;
    testing::internal::CaptureStderr();
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([i, &started] {
            started.fetch_add(1);
            for (int n = 0; n < kLines; ++n)
                direct_messages_error("writer %d line %d\n", i, n);
        });
    }
    // Waits until every writer has started, so the log switches overlap the writing.
    while (started.load() < kWriters)
        std::this_thread::yield();
    // Each log_to_file call sends later messages to a new file under root_.
    for (int f = 0; f < kFiles; ++f)
        ASSERT_EQ(tvlink::log_to_file((root_ / ("log" + std::to_string(f))).c_str()), DR_OK);
    for (auto &t : writers)
        t.join();
    // Lines written before the first switch are on stderr; the rest are spread over the ten files,
    // so all eleven are joined before counting.
    std::string all = testing::internal::GetCapturedStderr();
    for (int f = 0; f < kFiles; ++f) {
        std::ifstream in(root_ / ("log" + std::to_string(f)));
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    std::istringstream in(all);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.rfind("(!) writer ", 0), 0u) << "mixed line: " << line;
        ++lines;
    }
    // 4 × 300 = 1200 lines, each starting with the writer prefix, means no line was dropped or
    // split across logs.
    EXPECT_EQ(lines, kWriters * kLines);
}

}  // namespace
