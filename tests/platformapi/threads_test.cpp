// Eight threads call stubs of one module at once; each thread has its own
// request buffer, so each gets back exactly what it sent. And hooks
// registered, changed and cleared on one thread while notifications arrive
// on the connection's dispatch and async threads (seeded rounds, with a
// deadline; KESTREL_SEED=<n> replays a run).
#include <plfapiinfra_client.h>
#include <plfapisrc_client.h>

#include "plf_test_support.h"

#include "../support/deadline.h"
#include "../support/seed.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>

using namespace plftest;
using namespace std::chrono_literals;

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

// --- hooks set while notifications arrive --------------------------------------

constexpr int kRounds = 128;          // one notification a round, each with hooks of its own
constexpr uint32_t kDestination = 0;  // brkN OnDestinationStatusChanged: the program's handler below

// The round numbers the program's handler was called with.
Mailbox<unsigned int> g_handled;

// The hooks of one pass: a distinct function for each slot (0 the global
// hook, 1 brkN's) and round, so that a report names the registration it saw.
enum : int { kSlots = 2 };
constexpr int who(int slot, int round)
{
    return kOwnTags + slot * kRounds + round;
}

template <int Slot, size_t... Round>
constexpr std::array<ClientHook, kRounds> hooks_of(std::index_sequence<Round...>)
{
    return {record_hook<who(Slot, int(Round))>...};
}
constexpr std::array<std::array<ClientHook, kRounds>, kSlots> kHookTable = {
    hooks_of<0>(std::make_index_sequence<kRounds>()), hooks_of<1>(std::make_index_sequence<kRounds>())};
constexpr void (*kRegister[kSlots])(ClientHook) = {plfapisrc_RegisterHookGlobal, plfapisrc_RegisterHook_brkN};

// What the reports of one pass must show, given which rounds registered a
// hook in each slot (the others cleared it). Notification r was sent after
// round r's registrations returned, so each of its reports comes from round
// r's registration or a later one; kind 4 reads no older hook than kind 3;
// and when a slot was never cleared from round r on, both reports are there.
testing::AssertionResult reports_match(const std::array<std::array<bool, kRounds>, kSlots> &registered,
                                       const std::vector<HookCall> &calls)
{
    // seen[slot][round][kind 3 or 4]: the round whose hook reported, or -1.
    std::array<std::array<std::array<int, 2>, kRounds>, kSlots> seen;
    for (auto &slot : seen)
        for (auto &round : slot)
            round = {-1, -1};
    for (const HookCall &c : calls) {
        const int slot = (c.who - kOwnTags) / kRounds, tag = (c.who - kOwnTags) % kRounds;
        if (c.who < kOwnTags || slot >= kSlots || (c.kind != 3 && c.kind != 4) || c.id != int(kDestination) ||
            c.head.size() < 4)
            return testing::AssertionFailure() << "a report of no notification of this pass: " << c;
        const uint32_t round = get32(c.head, 0);
        if (round >= uint32_t(kRounds))
            return testing::AssertionFailure() << "a report of round " << round;
        if (!registered[slot][tag] || tag < int(round))
            return testing::AssertionFailure()
                   << "notification " << round << " reported kind " << c.kind << " to the hook of round " << tag
                   << " in slot " << slot << (registered[slot][tag] ? ", an older registration" : ", never registered");
        int &at = seen[slot][round][c.kind - 3];
        if (at >= 0)
            return testing::AssertionFailure() << "notification " << round << " reported kind " << c.kind << " twice";
        at = tag;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        bool kept = true;  // no round from here on cleared the slot
        for (int round = kRounds - 1; round >= 0; --round) {
            kept = kept && registered[slot][round];
            const auto [before, after] = seen[slot][round];
            if (kept && (before < 0 || after < 0))
                return testing::AssertionFailure() << "notification " << round << " missed its kind "
                                                   << (before < 0 ? 3 : 4) << " report in slot " << slot;
            if (before >= 0 && after >= 0 && after < before)
                return testing::AssertionFailure()
                       << "notification " << round << ": kind 4 reported to the hook of round " << after
                       << ", older than kind 3's, " << before;
        }
    }
    return testing::AssertionSuccess();
}

// The module ends before its hooks are cleared, as in a program: the last
// Exit waits for the listeners that still run.
class HookThreads : public SimTest {
protected:
    void TearDown() override
    {
        plfapisrc_Exit();
        for (auto reg : kRegister)
            reg(nullptr);
        SimTest::TearDown();
    }
};

// Each pass on a fresh connection: the main thread registers in each round
// a hook of its own or NULL in both slots and has the television send one
// notification, synchronous or asynchronous, while those of earlier rounds
// are still being delivered; then it ends the module and only then clears
// the hooks.
TEST_F(HookThreads, SetWhileNotificationsArrive)
{
    const unsigned s = seed();
    SCOPED_TRACE("KESTREL_SEED=" + std::to_string(s));
    std::mt19937 rng(s);
    std::bernoulli_distribution coin(0.5), keep(0.75);
    constexpr int kPasses = 8;
    const auto time_cap = std::chrono::steady_clock::now() + 10s;
    Deadline deadline(45s, "hooks set while notifications arrive");
    int pass = 0;
    for (; pass < kPasses && std::chrono::steady_clock::now() < time_cap; ++pass) {
        deadline.note("KESTREL_SEED=" + std::to_string(s) + ", pass " + std::to_string(pass));
        Hooks().clear(4);
        g_handled.clear();
        ASSERT_EQ(plfapisrc_Init(0, nullptr), 0);
        plfapisrc_EnableNotification(int(kDestination));
        std::array<std::array<bool, kRounds>, kSlots> registered{};
        for (int round = 0; round < kRounds; ++round) {
            for (int slot = 0; slot < kSlots; ++slot) {
                registered[slot][round] = keep(rng);
                kRegister[slot](registered[slot][round] ? kHookTable[slot][round] : nullptr);
            }
            ASSERT_EQ(Sim().notify_words(kSource, kDestination, {uint32_t(round), 0}, coin(rng)), 1u);
        }
        EXPECT_TRUE(g_handled.wait_count(kRounds, 20s)) << g_handled.items().size() << " of " << kRounds << " handled";
        plfapisrc_Exit();
        for (auto reg : kRegister)
            reg(nullptr);
        EXPECT_TRUE(Sim().wait_until([] { return Sim().listeners(kSource, kDestination) == 0; }));

        auto handled = g_handled.items();
        std::sort(handled.begin(), handled.end());
        std::vector<unsigned int> all(kRounds);
        for (int round = 0; round < kRounds; ++round)
            all[round] = unsigned(round);
        EXPECT_EQ(handled, all) << "pass " << pass;
        EXPECT_TRUE(reports_match(registered, Hooks().calls())) << "pass " << pass;
        if (HasFailure())
            break;
    }
    EXPECT_GT(pass, 0);
    RecordProperty("passes", pass);
}

}  // namespace

extern "C" void plfapisrc_brkN_OnDestinationStatusChanged(unsigned int w0, unsigned int)
{
    g_handled.put(w0);
}
