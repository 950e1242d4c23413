// The DiVine and FusionDale requestors end to end against the in-process
// simulator over loopback. The process's configuration names the simulator
// (DFBARGS / FDARGS set in main() before the first init); every test
// releases what it opened, so the next one starts on a fresh connection.
#include <gtest/gtest.h>

#include <divine.h>
#include <fusiondale.h>
#include <tvsim.h>

#include "testbytes.h"
#include "module.h"
#include "sim_main.h"
#include "testenv.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set by run_with_simulator in main() through its address, before any test runs.
tvsim::Simulator *g_sim = nullptr;

using namespace std::chrono_literals;

// Lets a listener record which thread delivered a notification.
std::string thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class Client : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sim->reset_script();
        g_sim->clear_records();
    }
    // Resets the script again, so refusals, drops and scripted replies never carry into the next
    // test.
    void TearDown() override { g_sim->reset_script(); }
    tvsim::Simulator &sim() { return *g_sim; }
};

// 72 bytes are 18 four-byte words, one per field of the event in the order set below.
TEST_F(Client, SendEventWritesThe72ByteLayout)
{
    IDiVine *divine = nullptr;
    ASSERT_EQ(DiVineCreate(&divine), DR_OK);
    DFBInputEvent ev{};
    ev.clazz = DFEC_INPUT;
    ev.type = DIET_KEYPRESS;
    ev.device_id = 3;
    ev.flags = static_cast<DFBInputEventFlags>(DIEF_KEYCODE | DIEF_KEYSYMBOL);
    ev.timestamp.tv_sec = 0x11223344;
    ev.timestamp.tv_usec = 999999;
    // Signed fields travel as two's complement: -1 becomes 0xffffffff, and axisabs -10 becomes
    // 0xfffffff6.
    ev.key_code = -1;
    ev.key_id = 0xF600;
    ev.key_symbol = 0xF00B;
    ev.modifiers = 5;
    ev.locks = 6;
    ev.button = 7;
    ev.buttons = 8;
    ev.axis = 9;
    ev.axisabs = -10;
    ev.axisrel = 11;
    ev.min = 12;
    ev.max = 0x7fffffff;
    EXPECT_EQ(divine->SendEvent(divine, &ev), DR_OK);

    sim().set_send_event_result(DR_BUSY);
    EXPECT_EQ(divine->SendEvent(divine, &ev), DR_BUSY);
    // A NULL event is refused with DR_INVARG before anything is sent, so only two events are
    // recorded.
    EXPECT_EQ(divine->SendEvent(divine, nullptr), DR_INVARG);

    const auto events = sim().events();
    ASSERT_EQ(events.size(), 2u);
    // The timestamp travels as two words, the seconds 0x11223344 and then the 999999 microseconds.
    EXPECT_EQ(events[0].raw, words_le({1, 1, 3, 0x28, 0x11223344, 999999, 0xffffffff, 0xF600, 0xF00B, 5, 6, 7, 8,
                                       9, 0xfffffff6, 11, 12, 0x7fffffff}));
    EXPECT_EQ(divine->Release(divine), DR_OK);
}

TEST_F(Client, EveryModulesComaAndComponentAreReached)
{
    for (const auto &info : tvsim::kComas) {
        SCOPED_TRACE(info.coma);
        // A fresh Module per row, so each coma and component is opened on its own.
        Module m;
        EXPECT_EQ(m.open(info.coma, info.component), DR_OK);
        EXPECT_NE(m.component, nullptr);
    }
}

TEST_F(Client, UnknownOrRefusedNamesAreRefused)
{
    {
        Module m;
        EXPECT_NE(m.open("IPC_nothing", "CPlatformApiKalvane"), DR_OK);
        // An unknown coma leaves both pointers NULL.
        EXPECT_EQ(m.coma, nullptr);
    }
    {
        Module m;
        EXPECT_NE(m.open("IPC_kvApi", "CNothing"), DR_OK);
        // An unknown component keeps the coma open but leaves the component NULL.
        EXPECT_NE(m.coma, nullptr);
        EXPECT_EQ(m.component, nullptr);
    }
    // Scripted refusals must come back as the simulator's exact code, not as a generic failure.
    sim().refuse_coma("IPC_plfapisrc", DR_ACCESSDENIED);
    sim().refuse_component("CPlatformApiConnectivity", DR_ACCESSDENIED);
    {
        Module m;
        EXPECT_EQ(m.open("IPC_plfapisrc", "CPlatformApiSource"), DR_ACCESSDENIED);
    }
    {
        Module m;
        EXPECT_EQ(m.open("IPC_plfapiconn", "CPlatformApiConnectivity"), DR_ACCESSDENIED);
    }
}

TEST_F(Client, CallCarriesTheRequestAndBringsBackTheReply)
{
    Module m;
    ASSERT_EQ(m.open("IPC_kvApi", "CPlatformApiKalvane"), DR_OK);
    void *p = nullptr;
    // Call accepts only the calling thread's own buffer, so the request is built in what GetLocal
    // returns.
    ASSERT_EQ(m.coma->GetLocal(m.coma, 8, &p), DR_OK);
    auto *buf = static_cast<uint8_t *>(p);
    const auto request = words_le({0xaaaaaaaa, 42});
    std::memcpy(buf, request.data(), 8);

    // Default: the request's bytes come back unchanged.
    int ret = -1;
    // With no scripted reply the simulator echoes the request, so `buf` is unchanged and `ret` is
    // 0.
    ASSERT_EQ(m.component->Call(m.component, 16, buf, &ret), DR_OK);
    EXPECT_EQ(ret, 0);
    auto calls = sim().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].component, "CPlatformApiKalvane");
    EXPECT_EQ(calls[0].method, 16u);
    EXPECT_EQ(calls[0].length, 8u);
    EXPECT_FALSE(calls[0].null_arg);
    EXPECT_EQ(calls[0].data, request);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), request);

    // A longer reply is cut to the request's length; the return value arrives.
    std::vector<uint8_t> longer(20, 0x77);
    // The reply has 20 bytes and result -5.
    sim().set_reply("CPlatformApiKalvane", 3, tvsim::Reply{0, -5, longer});
    std::memset(buf, 0, 8);
    // Asking again for length 4 returns the same buffer. The length now sent is 4.
    ASSERT_EQ(m.coma->GetLocal(m.coma, 4, &p), DR_OK);  // same buffer, length 4 now
    ASSERT_EQ(p, buf);
    // buf[4] lies outside the 4-byte request. Its 0x12 surviving shows the 20-byte reply was cut
    // to 4.
    buf[4] = 0x12;
    ASSERT_EQ(m.component->Call(m.component, 3, buf, &ret), DR_OK);
    EXPECT_EQ(ret, -5);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{0x77, 0x77, 0x77, 0x77, 0x12}));
    EXPECT_EQ(sim().calls().back().length, 4u);

    // A shorter reply replaces only its own bytes.
    ASSERT_EQ(m.coma->GetLocal(m.coma, 8, &p), DR_OK);
    std::memset(buf, 0x11, 8);
    sim().set_reply("CPlatformApiKalvane", 4, tvsim::Reply{0, 9, std::vector<uint8_t>{1, 2}});
    ASSERT_EQ(m.component->Call(m.component, 4, buf, &ret), DR_OK);
    EXPECT_EQ(ret, 9);
    // The two reply bytes replace only bytes 0 and 1. The rest keep 0x11.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{1, 2, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));

    // A refused call changes neither the buffer nor the return value.
    sim().set_reply("CPlatformApiKalvane", 5, tvsim::Reply{DR_ACCESSDENIED, 1, std::vector<uint8_t>(8, 0)});
    // Preset, so a refused call can be seen not to write `ret`.
    ret = 1234;
    EXPECT_EQ(m.component->Call(m.component, 5, buf, &ret), DR_ACCESSDENIED);
    EXPECT_EQ(ret, 1234);
    // buf[0] still holds the 1 from the previous reply.
    EXPECT_EQ(buf[0], 1);
}

TEST_F(Client, CallArgumentRules)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapiinfra", "CPlatformApiInfrastructure"), DR_OK);
    int ret = 7;
    // NULL: length 0 and an empty optional block.
    EXPECT_EQ(m.component->Call(m.component, 269, nullptr, &ret), DR_OK);
    // A NULL argument is sent with length 0 and flagged as null_arg.
    ASSERT_EQ(sim().calls().size(), 1u);
    EXPECT_EQ(sim().calls()[0].length, 0u);
    EXPECT_TRUE(sim().calls()[0].null_arg);

    // A pointer that is not the thread's buffer: on a thread without one, 3;
    // once the thread has one, 6; nothing is sent either way.
    uint8_t own[8] = {};
    // A thread that never called GetLocal gets DR_BUG.
    std::thread([&] { EXPECT_EQ(m.component->Call(m.component, 1, own, &ret), DR_BUG); }).join();
    void *p = nullptr;
    ASSERT_EQ(m.coma->GetLocal(m.coma, 8, &p), DR_OK);
    // With a buffer of its own, a foreign pointer gets DR_UNIMPLEMENTED. Neither call is sent.
    EXPECT_EQ(m.component->Call(m.component, 1, own, &ret), DR_UNIMPLEMENTED);
    EXPECT_EQ(sim().calls().size(), 1u);

    // Each thread has its own buffer.
    std::thread([&] {
        void *q = nullptr;
        // FreeLocal before GetLocal on this thread is DR_BUG: the main thread's buffer does not
        // count.
        EXPECT_EQ(m.coma->FreeLocal(m.coma), DR_BUG);
        ASSERT_EQ(m.coma->GetLocal(m.coma, 8, &q), DR_OK);
        EXPECT_NE(q, p);
        EXPECT_EQ(m.coma->FreeLocal(m.coma), DR_OK);
    }).join();
    EXPECT_EQ(m.coma->FreeLocal(m.coma), DR_OK);
    // A second FreeLocal finds no buffer.
    EXPECT_EQ(m.coma->FreeLocal(m.coma), DR_BUG);

    // Above the message limit: refused with 27 before anything is sent.
    ASSERT_EQ(m.coma->GetLocal(m.coma, 17349, &p), DR_OK);
    // 17348 is the largest accepted length. One byte more is refused, and only the accepted call
    // is recorded.
    EXPECT_EQ(m.component->Call(m.component, 1, p, &ret), DR_LIMITEXCEEDED);
    ASSERT_EQ(m.coma->GetLocal(m.coma, 17348, &p), DR_OK);
    EXPECT_EQ(m.component->Call(m.component, 1, p, &ret), DR_OK);
    ASSERT_EQ(sim().calls().size(), 2u);
    EXPECT_EQ(sim().calls()[1].length, 17348u);
}

struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> threads;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int> nested_results;
    // While this is NULL the listener only records. When set, it also makes nested calls.
    IComaComponent *component = nullptr;  // set: the listener tries a call from inside

    // Returns false if fewer than `n` notifications arrived within 5 seconds.
    bool wait_for(size_t n)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return threads.size() >= n; });
    }
};

void listener(void *ctx, void *arg)
{
    auto *h = static_cast<Heard *>(ctx);
    const unsigned size = ComaNotificationSize(arg);
    const auto *p = static_cast<const uint8_t *>(arg);
    std::vector<int> nested;
    // The nested calls run before the lock is taken, so their results reflect the thread they run
    // on.
    if (h->component) {
        int ret = 0;
        nested.push_back(h->component->Call(h->component, 1, nullptr, &ret));
        // The nested Listen for 5 succeeds on the async thread.
        // ACallFromTheDispatchThreadFailsAtOnce therefore also unlistens 5.
        nested.push_back(h->component->Listen(h->component, 5, listener, ctx));
    }
    std::lock_guard lock(h->mutex);
    h->threads.push_back(thread_name());
    h->blocks.emplace_back(p, p + size);
    h->nested_results.insert(h->nested_results.end(), nested.begin(), nested.end());
    h->cv.notify_all();
}

TEST_F(Client, NotificationsReachTheListener)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapiinfra", "CPlatformApiInfrastructure"), DR_OK);
    Heard heard;
    ASSERT_EQ(m.component->Listen(m.component, 2, listener, &heard), DR_OK);
    EXPECT_EQ(sim().listeners("CPlatformApiInfrastructure", 2), 1u);

    // notify_words returns how many listeners the event reached.
    EXPECT_EQ(sim().notify_words("CPlatformApiInfrastructure", 2, {0x01020304, 7}), 1u);
    ASSERT_TRUE(heard.wait_for(1));
    // Ordinary notifications arrive on the "Voodoo Dispatch" thread, and async ones on "Voodoo
    // Async".
    EXPECT_EQ(heard.threads[0], "Voodoo Dispatch");
    EXPECT_EQ(heard.blocks[0], words_le({0x01020304, 7}));
    EXPECT_EQ(ComaNotificationSize(heard.blocks[0].data()), 0u);  // outside the listener

    EXPECT_EQ(sim().notify_words("CPlatformApiInfrastructure", 2, {9}, /*async=*/true), 1u);
    ASSERT_TRUE(heard.wait_for(2));
    EXPECT_EQ(heard.threads[1], "Voodoo Async");
    EXPECT_EQ(heard.blocks[1], words_le({9}));

    EXPECT_EQ(m.component->Unlisten(m.component, 2), DR_OK);
    EXPECT_EQ(sim().listeners("CPlatformApiInfrastructure", 2), 0u);
    // A second Unlisten finds nothing, and after it a notification reaches nobody.
    EXPECT_EQ(m.component->Unlisten(m.component, 2), DR_IDNOTFOUND);
    EXPECT_EQ(sim().notify_words("CPlatformApiInfrastructure", 2, {1}), 0u);
}

TEST_F(Client, ASecondListenForTheSameNumberStillGoesToTheTelevision)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapiinfra", "CPlatformApiInfrastructure"), DR_OK);
    Heard first, second;
    ASSERT_EQ(m.component->Listen(m.component, 7, listener, &first), DR_OK);
    // The television holds one listener per number and component object.
    EXPECT_EQ(m.component->Listen(m.component, 7, listener, &second), DR_BUSY);
    EXPECT_EQ(sim().listens().size(), 2u);
    sim().notify_words("CPlatformApiInfrastructure", 7, {1});
    ASSERT_TRUE(first.wait_for(1));
    EXPECT_EQ(m.component->Unlisten(m.component, 7), DR_OK);
    // Locks `second` before reading its threads, since a listener could write them.
    std::lock_guard lock(second.mutex);
    EXPECT_TRUE(second.threads.empty());
}

TEST_F(Client, RefusedListenLeavesNoListener)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapisrc", "CPlatformApiSource"), DR_OK);
    sim().refuse_listen("CPlatformApiSource", 3, DR_ACCESSDENIED);
    Heard heard;
    EXPECT_EQ(m.component->Listen(m.component, 3, listener, &heard), DR_ACCESSDENIED);
    const size_t sent = sim().listens().size();
    // A refused Listen keeps no local listener, so Unlisten finds none and sends nothing.
    EXPECT_EQ(m.component->Unlisten(m.component, 3), DR_IDNOTFOUND);
    EXPECT_EQ(sim().listens().size(), sent);  // nothing sent for it
    // A number beyond the component's notifications is refused by the television.
    EXPECT_NE(m.component->Listen(m.component, 9, listener, &heard), DR_OK);
}

TEST_F(Client, ACallFromTheDispatchThreadFailsAtOnce)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapiconn", "CPlatformApiConnectivity"), DR_OK);
    Heard heard;
    heard.component = m.component;
    ASSERT_EQ(m.component->Listen(m.component, 4, listener, &heard), DR_OK);
    sim().notify_words("CPlatformApiConnectivity", 4, {1});
    ASSERT_TRUE(heard.wait_for(1));
    // Both nested calls fail with DR_LOCKED on the dispatch thread instead of waiting.
    EXPECT_EQ(heard.nested_results, (std::vector<int>{DR_LOCKED, DR_LOCKED}));
    // From an asynchronous notification the same calls work.
    sim().notify_words("CPlatformApiConnectivity", 4, {2}, /*async=*/true);
    ASSERT_TRUE(heard.wait_for(2));
    ASSERT_EQ(heard.nested_results.size(), 4u);
    EXPECT_EQ(heard.nested_results[2], DR_OK);
    EXPECT_EQ(heard.nested_results[3], DR_OK);
    // The connection still serves the application.
    int ret = 0;
    EXPECT_EQ(m.component->Call(m.component, 1, nullptr, &ret), DR_OK);
    EXPECT_EQ(m.component->Unlisten(m.component, 4), DR_OK);
    // Unlistens 5, which the nested Listen from the async notification set up.
    EXPECT_EQ(m.component->Unlisten(m.component, 5), DR_OK);
}

TEST_F(Client, DiVineAndFusionDaleShareOneConnection)
{
    // The earlier tests' connections are closed on this side; let the
    // simulator see them all go before counting.
    ASSERT_TRUE(sim().wait_until([&] { return sim().connections_closed() == sim().connections_opened(); }));
    const size_t opened = sim().connections_opened();
    const size_t closed = sim().connections_closed();
    {
        IDiVine *divine = nullptr;
        ASSERT_EQ(DiVineCreate(&divine), DR_OK);
        Module a, b;
        ASSERT_EQ(a.open("IPC_kvApi", "CPlatformApiKalvane"), DR_OK);
        ASSERT_EQ(b.open("IPC_plfapisrc", "CPlatformApiSource"), DR_OK);
        DFBInputEvent ev{};
        EXPECT_EQ(divine->SendEvent(divine, &ev), DR_OK);
        // One DiVine and two modules open only one new connection.
        EXPECT_EQ(sim().connections_opened(), opened + 1);
        divine->Release(divine);
        int ret = 0;
        EXPECT_EQ(a.component->Call(a.component, 0, nullptr, &ret), DR_OK);  // still open
        // Releasing the DiVine leaves the shared connection open while the modules hold it.
        EXPECT_EQ(sim().connections_closed(), closed);
    }
    // The last release closes it.
    EXPECT_TRUE(sim().wait_until([&] { return sim().connections_closed() == closed + 1; }));
    // Still one connection opened, now closed by the modules' release at the end of the block.
    EXPECT_EQ(sim().connections_opened(), opened + 1);
}

TEST_F(Client, ADroppedConnectionEndsTheWaitingCall)
{
    Module m;
    ASSERT_EQ(m.open("IPC_kvApi", "CPlatformApiKalvane"), DR_OK);  // super, EnterComa, GetComponent
    // The script drops the connection while the next call waits for its reply.
    sim().drop_after(4);
    int ret = 3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.component->Call(m.component, 0, nullptr, &ret), DR_DESTROYED);
    // The call ends through the drop, well within 3 seconds, not by waiting out a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // `ret` keeps 3, because no reply was written.
    EXPECT_EQ(ret, 3);
    // Later calls on that connection end at once as well.
    EXPECT_EQ(m.component->Call(m.component, 0, nullptr, &ret), DR_DESTROYED);
    Heard heard;
    EXPECT_EQ(m.component->Listen(m.component, 0, listener, &heard), DR_DESTROYED);

    // New interfaces get a new connection while the old ones still hold theirs.
    sim().reset_script();
    const size_t opened = sim().connections_opened();
    Module fresh;
    ASSERT_EQ(fresh.open("IPC_kvApi", "CPlatformApiKalvane"), DR_OK);
    EXPECT_EQ(fresh.component->Call(fresh.component, 0, nullptr, &ret), DR_OK);
    // The fresh module opens exactly one new connection, since the dropped one is not reused.
    EXPECT_EQ(sim().connections_opened(), opened + 1);
}

}  // namespace

int main(int argc, char **argv)
{
    return run_with_simulator(argc, argv, &g_sim);
}
