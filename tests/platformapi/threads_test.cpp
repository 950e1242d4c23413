// Eight threads call stubs of one module at once; each thread has its own
// request buffer, so each gets back exactly what it sent.
#include <plfapiinfra_client.h>

#include "plf_test_support.h"

#include <atomic>
#include <thread>

using namespace plftest;

namespace {

TEST(Threads, EightThreadsGetTheirOwnReplies)
{
    ASSERT_EQ(plfapiinfra_Init(0, nullptr), 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kRounds; ++i) {
                // The simulator echoes the request: what comes back is what
                // this thread put in, unless buffers were shared.
                unsigned int v = 1000u * t + i;
                plfapiinfra_net2_WifiGetEffectiveSignalStrength(t, &v);
                if (v != 1000u * t + i)
                    ++wrong;
                uint8_t data[64 + 8];
                std::memset(data, t + 1, sizeof data);
                size_t n = 8 + (i % 64);
                plfapiinfra_i2cc_SlaveEnable(t, i, data, n, nullptr);
                for (size_t k = 0; k < n; ++k) {
                    if (data[k] != t + 1) {
                        ++wrong;
                        break;
                    }
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    auto calls = Sim().calls();
    EXPECT_EQ(calls.size(), size_t(kThreads * kRounds * 2));
    for (const auto &c : calls) {
        if (c.method != 221)  // plfapiinfra_net2_WifiGetEffectiveSignalStrength
            continue;
        // in u32 @4 is the thread number, inout u32 @8 its own value.
        EXPECT_EQ(get32(c.data, 8) / 1000u, get32(c.data, 4));
    }
    plfapiinfra_Exit();
}

}  // namespace
