// Someone always reads for a waiting caller: a listener registered while
// several threads wait for their answers, and asynchronous handlers that
// call back while a burst of notifications fills the connection. A round
// that stops ends the program with a failure (tests/support/deadline.h).
//
// The rounds are seeded: KESTREL_SEED=<n> replays a run (the seed is in
// every failure's text).
#include <kvApi_client.h>
#include <plfapiinfra_client.h>
#include <plfapiinfra_interface.h>

#include "plf_test_support.h"

#include "../support/deadline.h"
#include "../support/eventually.h"
#include "../support/seed.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace plftest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kOnAlarm = 2;  // clkntf OnAlarm on the infrastructure component

// The program's own OnAlarm handler counts, and in a flood makes one kvApi
// call (from a "Voodoo Async" thread) before it returns.
std::atomic<int> g_alarms{0};
std::atomic<bool> g_call_back{false};
std::atomic<int> g_called_back{0};

class Readers : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        g_alarms = 0;
        g_call_back = false;
        g_called_back = 0;
    }
};

// Each round on a fresh connection: callers in a loop, a listener
// registered from the main thread while they wait, one notification that
// must reach it, and both modules ended so that the next round starts
// without listeners.
class ListenerWhileCallersWait : public Readers, public testing::WithParamInterface<int> {};

TEST_P(ListenerWhileCallersWait, EveryRoundEndsAndHearsItsNotification)
{
    const int threads = GetParam();
    const unsigned s = seed();
    SCOPED_TRACE("KESTREL_SEED=" + std::to_string(s));
    std::mt19937 rng(s + static_cast<unsigned>(threads));
    constexpr int kRounds = 2000;
    constexpr long kCallsPerThread = 100000;  // a bound; a round stops them long before
    const auto time_cap = std::chrono::steady_clock::now() + 10s;

    Deadline deadline(45s, "a listener registered while callers wait");
    int round = 0;
    for (; round < kRounds && std::chrono::steady_clock::now() < time_cap; ++round) {
        deadline.note("KESTREL_SEED=" + std::to_string(s) + ", round " + std::to_string(round) + ", " +
                      std::to_string(threads) + " threads");
        ASSERT_EQ(kvApi_Init(0, nullptr), 0);
        ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] {
                for (long i = 0; i < kCallsPerThread && !stop.load(); ++i) {
                    kvApi_kv_AudioSetVolume(static_cast<unsigned>(t));
                    calls.fetch_add(1);
                }
            });
        }
        // Some rounds register at once, others after a few answers.
        const long after = std::uniform_int_distribution<long>(0, 3L * threads)(rng);
        EXPECT_TRUE(eventually([&] { return calls.load() >= after; }));
        const int heard = g_alarms.load();
        plfapiinfra_EnableNotification(idclkntfOnAlarm);
        EXPECT_EQ(Sim().notify_words(kInfra, kOnAlarm, {0}), 1u);
        EXPECT_TRUE(eventually([&] { return g_alarms.load() > heard; })) << "round " << round;
        stop = true;
        for (auto &c : callers)
            c.join();
        plfapiinfra_Exit();
        kvApi_Exit();
        // The next round's notification goes to its own listener only.
        EXPECT_TRUE(Sim().wait_until([] { return Sim().listeners(kInfra, kOnAlarm) == 0; }));
        if (HasFailure())
            break;
    }
    EXPECT_GT(round, 0);
    RecordProperty("rounds", round);
}

INSTANTIATE_TEST_SUITE_P(Threads, ListenerWhileCallersWait, testing::Values(2, 8),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "Callers";
                         });

// A burst of asynchronous notifications, each of whose handlers calls the
// television: every handler gets its answer, and so does the main thread.
TEST_F(Readers, AsyncHandlersCallBackDuringABurst)
{
    // Each notification carries more than the handler reads, as a
    // television's may: the burst is well past what the connection reads
    // ahead while nobody waits for an answer.
    constexpr int kBurst = 3000;
    const Bytes block(128, 0);
    Deadline deadline(45s, "asynchronous handlers that call back during a burst");
    ASSERT_EQ(kvApi_Init(0, nullptr), 0);
    ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
    plfapiinfra_EnableNotification(idclkntfOnAlarm);
    g_call_back = true;
    // The television writes the burst as fast as the client takes it.
    std::thread television([&block] {
        for (int i = 0; i < kBurst; ++i)
            Sim().notify(kInfra, kOnAlarm, block, /*async=*/true);
    });
    EXPECT_TRUE(eventually([] { return g_called_back.load() == kBurst; }, 40000ms))
        << g_called_back.load() << " of " << kBurst << " handlers done";
    television.join();
    EXPECT_EQ(g_alarms.load(), kBurst);
    EXPECT_EQ(kvApi_kv_AudioSetVolume(7), 0);
    plfapiinfra_Exit();
    kvApi_Exit();
}

}  // namespace

extern "C" void plfapiinfra_clkntf_OnAlarm(void)
{
    g_alarms.fetch_add(1);
    if (g_call_back.load()) {
        kvApi_kv_AudioSetVolume(1);
        g_called_back.fetch_add(1);
    }
}

int main(int argc, char **argv)
{
    return run_tests(argc, argv);
}
