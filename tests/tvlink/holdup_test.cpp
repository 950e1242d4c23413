// Connections that hold up against slow and hostile televisions: a slow
// connect stalls nobody else, a failed allocation or thread start is a
// result code (never an exception in the caller), and a flood of
// asynchronous notifications runs on a bounded number of threads.
//
// White-box (tvlink_static) against the in-process simulator over loopback.
#include <gtest/gtest.h>

#include <divine.h>
#include <fusiondale.h>
#include <tvsim.h>

#include "connection.h"
#include "guard.h"
#include "module.h"
#include "sim_main.h"
#include "testenv.h"

#include "../support/fail_alloc.h"
#include "../support/eventually.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tvlink::Connection;

tvsim::Simulator *g_sim = nullptr;

bool all_closed()
{
    return g_sim->wait_until([] { return g_sim->connections_closed() == g_sim->connections_opened(); });
}

// A loopback listener whose accept queue is full: a new connect to it stays
// in SYN-SENT until the queue has room again.
class FullListener {
public:
    FullListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Backlog 0 holds one connection; the next connect waits.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers_.push_back(c);
    }
    ~FullListener()
    {
        for (int c : fillers_)
            ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }
    // Makes room, so that a waiting connect completes at its next try.
    void drain()
    {
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                break;
            accepted_.push_back(c);
        }
        for (int c : accepted_)
            fillers_.push_back(c);
        accepted_.clear();
    }
    // Whether a socket of this process waits in SYN-SENT for this port.
    bool someone_waits() const
    {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        char port_hex[8];
        std::snprintf(port_hex, sizeof port_hex, "%04X", port_);
        while (std::getline(tcp, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state;
            in >> slot >> local >> remote >> state;
            if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 4) == port_hex)
                return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_, accepted_;
};

TEST(SlowConnect, AnOpenConnectionIsServedMeanwhile)
{
    Module open;
    ASSERT_EQ(open.open("IPC_kvApi", "CPlatformApiKalvane"), DR_OK);

    FullListener slow;
    std::atomic<bool> connect_returned{false};
    std::thread connecting([&] {
        Connection *c = nullptr;
        if (Connection::acquire("127.0.0.1", slow.port(), &c) == DR_OK)
            c->release();
        connect_returned = true;
    });
    ASSERT_TRUE(eventually([&] { return slow.someone_waits(); }, 10000ms));

    // Each of these takes or drops a reference of the open connection.
    IComa *coma = nullptr;
    EXPECT_EQ(open.dale->EnterComa(open.dale, "IPC_plfapisrc", &coma), DR_OK);
    int ret = 0;
    EXPECT_EQ(open.component->Call(open.component, 0, nullptr, &ret), DR_OK);
    if (coma)
        coma->Release(coma);
    EXPECT_FALSE(connect_returned.load()) << "the call waited for the slow connect";

    // Room again: the waiting connect gets through at its next try.
    EXPECT_TRUE(eventually(
        [&] {
            slow.drain();
            return connect_returned.load();
        },
        60000ms));
    connecting.join();
}

TEST(SlowConnect, TwoThreadsOpeningOneTelevisionShareOneConnection)
{
    ASSERT_TRUE(all_closed());
    const size_t opened = g_sim->connections_opened();
    const std::string remote = g_sim->remote();
    const std::string host = remote.substr(0, remote.find(':'));
    const int port = std::stoi(remote.substr(remote.find(':') + 1));
    Connection *got[2] = {};
    std::atomic<int> ready{0};
    auto open = [&](int i) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        EXPECT_EQ(Connection::acquire(host, port, &got[i]), DR_OK);
    };
    std::thread a(open, 0), b(open, 1);
    a.join();
    b.join();
    EXPECT_EQ(got[0], got[1]);
    for (Connection *c : got)
        if (c)
            c->release();
    // The simulator has seen every connection made by the time it has seen
    // them closed.
    EXPECT_TRUE(g_sim->wait_until([&] {
        return g_sim->connections_opened() > opened && g_sim->connections_closed() == g_sim->connections_opened();
    }));
    EXPECT_EQ(g_sim->connections_opened(), opened + 1);
}

// Every step of a module's life, with the calling thread's allocations
// failing from the n-th on: each step either works or says it is out of
// memory, and nothing it made before stays behind.
TEST(Failures, AllocationsThatFailAreResultCodes)
{
    ASSERT_TRUE(all_closed());
    int steps_done = 0;
    for (long allowed = 0; allowed < 400 && steps_done < 6; ++allowed) {
        std::vector<DirectResult> results;
        results.reserve(8);  // the test's own allocations happen before
        {
            Module m;
            {
                failalloc::Armed arm(allowed);
                results.push_back(FusionDaleCreate(&m.dale));
                if (results.back() == DR_OK)
                    results.push_back(m.dale->EnterComa(m.dale, "IPC_plfapiinfra", &m.coma));
                if (results.back() == DR_OK)
                    results.push_back(m.coma->GetComponent(m.coma, "CPlatformApiInfrastructure", 0, &m.component));
                if (results.back() == DR_OK) {
                    void *arg = nullptr;
                    DirectResult r = m.coma->GetLocal(m.coma, 16, &arg);
                    int ret = 0;
                    if (r == DR_OK)
                        r = m.component->Call(m.component, 3, arg, &ret);
                    results.push_back(r);
                }
                if (results.back() == DR_OK)
                    results.push_back(m.component->Listen(
                        m.component, 2, [](void *, void *) {}, nullptr));
                if (results.back() == DR_OK)
                    results.push_back(m.component->Unlisten(m.component, 2));
            }
            for (DirectResult r : results)
                EXPECT_TRUE(r == DR_OK || r == DR_NOLOCALMEMORY) << "allowed " << allowed << ": " << r;
            if (m.component) {
                // The connection is left usable, or ended: never stuck.
                int ret = 0;
                const DirectResult again = m.component->Call(m.component, 3, nullptr, &ret);
                EXPECT_TRUE(again == DR_OK || again == DR_DESTROYED) << "allowed " << allowed << ": " << again;
            }
            steps_done = static_cast<int>(std::count(results.begin(), results.end(), DR_OK));
            if (results.back() != DR_OK && results.size() == 5) {
                // A Listen that failed left the television without a listener.
                EXPECT_EQ(g_sim->listeners("CPlatformApiInfrastructure", 2), 0u) << "allowed " << allowed;
            }
        }
        ASSERT_TRUE(all_closed()) << "allowed " << allowed;
    }
    EXPECT_EQ(steps_done, 6) << "never got through with enough memory";
}

TEST(Failures, ThreadsThatCannotStartAreResultCodes)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapiconn", "CPlatformApiConnectivity"), DR_OK);
    const size_t listens = g_sim->listens().size();
    // The first listener starts the connection's IO thread.
    tvlink::fail_thread_start_for_tests(0);
    EXPECT_EQ(m.component->Listen(
                  m.component, 4, [](void *, void *) {}, nullptr),
              DR_FAILURE);
    EXPECT_EQ(g_sim->listens().size(), listens);  // nothing went out for it
    EXPECT_EQ(m.component->Unlisten(m.component, 4), DR_IDNOTFOUND);

    // Afterwards everything works again.
    tvlink::fail_thread_start_for_tests(-1);
    int ret = 0;
    EXPECT_EQ(m.component->Call(m.component, 1, nullptr, &ret), DR_OK);
    EXPECT_EQ(m.component->Listen(
                  m.component, 4, [](void *, void *) {}, nullptr),
              DR_OK);
    EXPECT_EQ(m.component->Unlisten(m.component, 4), DR_OK);
}

// The IO thread starts the dispatch thread. When that start fails, for
// want of a thread or of memory, the connection ends with one line that
// says why, and every call on it gets 21.
struct DispatchStart {
    const char *name;
    tvlink::StartFailure how;
    const char *why;
};

void PrintTo(const DispatchStart &c, std::ostream *os)
{
    *os << c.name;
}

class DispatchThreadStart : public testing::TestWithParam<DispatchStart> {};

TEST_P(DispatchThreadStart, EndsTheConnectionWithOneLine)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapiconn", "CPlatformApiConnectivity"), DR_OK);
    testing::internal::CaptureStderr();
    tvlink::fail_thread_start_for_tests(1, GetParam().how);  // the IO thread starts, then fails its own start
    const DirectResult listen = m.component->Listen(
        m.component, 4, [](void *, void *) {}, nullptr);
    tvlink::fail_thread_start_for_tests(-1);
    int ret = 0;
    const DirectResult call = m.component->Call(m.component, 1, nullptr, &ret);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(listen, DR_DESTROYED);
    EXPECT_EQ(call, DR_DESTROYED);
    EXPECT_EQ(err, std::string("(!) Voodoo/Manager: Could not start the dispatch thread for '127.0.0.1' (") +
                       GetParam().why + "), closing the connection!\n");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DispatchThreadStart,
    testing::Values(DispatchStart{"NoThread", tvlink::StartFailure::NoThread, "Resource temporarily unavailable"},
                    DispatchStart{"NoMemory", tvlink::StartFailure::NoMemory, "Cannot allocate memory"}),
    [](const testing::TestParamInfo<DispatchStart> &info) { return info.param.name; });

TEST(Failures, AnAsyncThreadThatCannotStartDropsOnlyItsNotification)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapiconn", "CPlatformApiConnectivity"), DR_OK);
    static std::atomic<int> heard{0};
    heard = 0;
    ASSERT_EQ(m.component->Listen(
                  m.component, 4, [](void *, void *) { heard.fetch_add(1); }, nullptr),
              DR_OK);
    tvlink::fail_thread_start_for_tests(0);
    EXPECT_EQ(g_sim->notify_words("CPlatformApiConnectivity", 4, {1}, /*async=*/true), 1u);
    // The next one, and the connection, still work.
    EXPECT_EQ(g_sim->notify_words("CPlatformApiConnectivity", 4, {2}, /*async=*/true), 1u);
    EXPECT_TRUE(eventually([] { return heard.load() == 1; }, 10000ms));
    tvlink::fail_thread_start_for_tests(-1);
    int ret = 0;
    EXPECT_EQ(m.component->Call(m.component, 1, nullptr, &ret), DR_OK);
    EXPECT_EQ(m.component->Unlisten(m.component, 4), DR_OK);
}

// A flood of asynchronous notifications with a slow handler runs on at most
// 16 "Voodoo Async" threads at once, and every notification is delivered.
TEST(AsyncFlood, RunsOnABoundedNumberOfThreadsAndDeliversEveryOne)
{
    Module m;
    ASSERT_EQ(m.open("IPC_plfapiinfra", "CPlatformApiInfrastructure"), DR_OK);
    struct Count {
        std::mutex mutex;
        int running = 0, most = 0, done = 0;
    };
    static Count count;
    count.running = count.most = count.done = 0;
    ASSERT_EQ(m.component->Listen(
                  m.component, 3,
                  [](void *, void *) {
                      {
                          std::lock_guard lock(count.mutex);
                          count.most = std::max(count.most, ++count.running);
                      }
                      std::this_thread::sleep_for(10ms);
                      std::lock_guard lock(count.mutex);
                      --count.running;
                      ++count.done;
                  },
                  nullptr),
              DR_OK);
    constexpr int kFlood = 300;
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(g_sim->notify_words("CPlatformApiInfrastructure", 3, {static_cast<uint32_t>(i)}, true), 1u);
    EXPECT_TRUE(eventually(
        [] {
            std::lock_guard lock(count.mutex);
            return count.done == kFlood;
        },
        30000ms));
    std::lock_guard lock(count.mutex);
    EXPECT_EQ(count.done, kFlood);
    EXPECT_LE(count.most, 16);
    EXPECT_GT(count.most, 1);
}

}  // namespace

int main(int argc, char **argv)
{
    return run_with_simulator(argc, argv, &g_sim);
}
