// Platform modules against the in-process simulator over loopback, each
// figure a ratio of a raw baseline measured in the same run:
//
//   RawPingPong / AudioSetVolume   one method round trip (68-byte request,
//       56-byte reply on the wire) over a plain TCP ping-pong of the same
//       sizes between two threads; "ratio" = stub time / raw time (target <= 1.5)
//   RawOneWay / Notifications      notifications per second reaching an
//       application handler over 44-byte one-way messages between two threads;
//       "ratio" = notification rate / raw rate (target >= 0.6)
//   RawFill* / Marshal*            the call engine alone, no network, over a
//       hand-written fill of the same request; ns per call (target < 200 ns
//       for the scalar stub)
#include <kvApi_client.h>
#include <plfapisrc_client.h>

#include "plf_engine.h"

#include <tvsim.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double g_raw_round_trip_ns = 0;
double g_raw_one_way_per_s = 0;
double g_raw_fill_scalar_ns = 0;
double g_raw_fill_array_ns = 0;

bool read_full(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool write_full(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

// A connected loopback TCP pair, Nagle off on both ends.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair()
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len);
        a = socket(AF_INET, SOCK_STREAM, 0);
        connect(a, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        b = accept(l, nullptr, nullptr);
        close(l);
        int one = 1;
        setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~SocketPair()
    {
        close(a);
        close(b);
    }
};

tvsim::Simulator &simulator()
{
    static tvsim::Simulator *sim = [] {
        auto *s = new tvsim::Simulator();
        std::string args = "remote=" + s->remote();
        setenv("FDARGS", args.c_str(), 1);
        return s;
    }();
    return *sim;
}

constexpr size_t kCallRequest = 68;  // Voodoo request of a Call with 8 bytes of data
constexpr size_t kCallReply = 56;    // its response
constexpr size_t kNotification = 44; // a notification request with 8 bytes of data

void RawPingPong(benchmark::State &state)
{
    SocketPair pair;
    std::thread server([fd = pair.b] {
        char buf[kCallRequest];
        while (read_full(fd, buf, kCallRequest) && write_full(fd, buf, kCallReply)) {
        }
    });
    char buf[kCallRequest] = {};
    int64_t n = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        write_full(pair.a, buf, kCallRequest);
        read_full(pair.a, buf, kCallReply);
        ++n;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    g_raw_round_trip_ns = ns / double(n);
    shutdown(pair.a, SHUT_WR);
    server.join();
    state.counters["ns_per_round_trip"] = g_raw_round_trip_ns;
}
BENCHMARK(RawPingPong)->MinTime(0.5);

void AudioSetVolume(benchmark::State &state)
{
    simulator();
    if (kvApi_Init(0, nullptr) != 0) {
        state.SkipWithError("kvApi_Init failed");
        return;
    }
    int64_t n = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvApi_kv_AudioSetVolume(uint32_t(n)));
        ++n;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
    kvApi_Exit();
    simulator().clear_records();
    state.counters["ns_per_call"] = ns;
    if (g_raw_round_trip_ns > 0)
        state.counters["ratio"] = ns / g_raw_round_trip_ns;
}
BENCHMARK(AudioSetVolume)->MinTime(0.5);

constexpr int kBatch = 2000;

void RawOneWay(benchmark::State &state)
{
    double total_s = 0;
    int64_t messages = 0;
    for (auto _ : state) {
        SocketPair pair;
        std::atomic<int> got{0};
        std::thread receiver([fd = pair.b, &got] {
            char buf[kNotification];
            while (got.load(std::memory_order_relaxed) < kBatch && read_full(fd, buf, kNotification))
                got.fetch_add(1, std::memory_order_relaxed);
        });
        char buf[kNotification] = {};
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            write_full(pair.a, buf, kNotification);
        receiver.join();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        total_s += s;
        messages += kBatch;
    }
    g_raw_one_way_per_s = double(messages) / total_s;
    state.counters["per_second"] = g_raw_one_way_per_s;
}
BENCHMARK(RawOneWay)->UseManualTime()->Iterations(20);

std::atomic<int> g_received{0};

}  // namespace

// The program's own handler (it replaces the library's default).
extern "C" void plfapisrc_brkN_OnDestinationStatusChanged(unsigned int, unsigned int)
{
    g_received.fetch_add(1, std::memory_order_relaxed);
}

namespace {

void Notifications(benchmark::State &state)
{
    tvsim::Simulator &sim = simulator();
    if (plfapisrc_Init(0, nullptr) != 0) {
        state.SkipWithError("plfapisrc_Init failed");
        return;
    }
    plfapisrc_EnableNotification(0);
    double total_s = 0;
    int64_t messages = 0;
    for (auto _ : state) {
        g_received = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            sim.notify_words("CPlatformApiSource", 0, {uint32_t(i), 0});
        auto deadline = t0 + std::chrono::seconds(10);
        while (g_received.load(std::memory_order_relaxed) < kBatch && Clock::now() < deadline)
            std::this_thread::yield();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (g_received.load() < kBatch) {
            state.SkipWithError("notifications lost");
            break;
        }
        state.SetIterationTime(s);
        total_s += s;
        messages += kBatch;
    }
    plfapisrc_DisableNotification(0);
    plfapisrc_Exit();
    if (total_s > 0) {
        double rate = double(messages) / total_s;
        state.counters["per_second"] = rate;
        if (g_raw_one_way_per_s > 0)
            state.counters["ratio"] = rate / g_raw_one_way_per_s;
    }
}
BENCHMARK(Notifications)->UseManualTime()->Iterations(20);

// --- the engine alone -------------------------------------------------------

struct FakeComa {
    IComa coma{};
    IComaComponent component{};
    alignas(16) uint8_t buffer[8192];
    FakeComa()
    {
        coma.priv = this;
        coma.GetLocal = [](IComa *thiz, unsigned int, void **ret) {
            *ret = static_cast<FakeComa *>(thiz->priv)->buffer;
            return DR_OK;
        };
        coma.FreeLocal = [](IComa *) { return DR_OK; };
        component.Call = [](IComaComponent *, ComaMethodID, void *, int *ret_val) {
            *ret_val = 1;
            return DR_OK;
        };
    }
};

ClientHook g_no_hook = nullptr;
int g_constant = 16;

constexpr plf::Member kScalar[] = {{4, 0, plf::Kind::U32, plf::Dir::In, plf::Len::None, 0, 1, false}};
constexpr plf::Method kScalarMethod = {16, &g_constant, &g_no_hook, 8, 1, kScalar};
constexpr plf::Member kPixels[] = {
    {4, 0, plf::Kind::U32, plf::Dir::In, plf::Len::None, 0, 1, false},
    {8, 0, plf::Kind::U32, plf::Dir::In, plf::Len::None, 0, 1, false},
    {12, 0, plf::Kind::U32, plf::Dir::In, plf::Len::None, 0, 1, false},
    {16, 0, plf::Kind::Arr, plf::Dir::In, plf::Len::Value, 2, 4, false},
    {20, 0, plf::Kind::Arr, plf::Dir::In, plf::Len::Value, 2, 4, false},
    {24, 0, plf::Kind::Arr, plf::Dir::In, plf::Len::Value, 2, 4, false},
};
constexpr plf::Method kPixelsMethod = {10, &g_constant, &g_no_hook, 28, 6, kPixels};
constexpr uint32_t kPixelCount = 339;  // 28 + 12 * 339 = 4096 bytes

double ns_per_iteration(benchmark::State &state, Clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(state.iterations());
}

void RawFillScalar(benchmark::State &state)
{
    FakeComa fake;
    auto t0 = Clock::now();
    uint32_t v = 0;
    for (auto _ : state) {
        void *buf = nullptr;
        fake.coma.GetLocal(&fake.coma, 8, &buf);
        std::memcpy(static_cast<uint8_t *>(buf) + 4, &v, 4);
        int result = 0;
        fake.component.Call(&fake.component, 16, buf, &result);
        benchmark::DoNotOptimize(result);
        ++v;
    }
    g_raw_fill_scalar_ns = ns_per_iteration(state, t0);
}
BENCHMARK(RawFillScalar);

void MarshalScalar(benchmark::State &state)
{
    FakeComa fake;
    plf::Module module{nullptr, &fake.coma, &fake.component, &g_no_hook, "", "", ""};
    uint32_t v = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        const plf::Arg args[] = {plf::arg(v++)};
        benchmark::DoNotOptimize(plf::call(module, kScalarMethod, args));
    }
    double ns = ns_per_iteration(state, t0);
    state.counters["ns_per_call"] = ns;
    if (g_raw_fill_scalar_ns > 0)
        state.counters["ratio"] = ns / g_raw_fill_scalar_ns;
}
BENCHMARK(MarshalScalar);

void RawFillArray(benchmark::State &state)
{
    FakeComa fake;
    std::vector<uint32_t> a(kPixelCount, 1), b(kPixelCount, 2), c(kPixelCount, 3);
    auto t0 = Clock::now();
    for (auto _ : state) {
        void *buf = nullptr;
        fake.coma.GetLocal(&fake.coma, 4096, &buf);
        uint8_t *p = static_cast<uint8_t *>(buf);
        const uint32_t head[6] = {1, 2, kPixelCount, 28, 28 + 4 * kPixelCount, 28 + 8 * kPixelCount};
        std::memcpy(p + 4, head, sizeof head);
        std::memcpy(p + 28, a.data(), 4 * kPixelCount);
        std::memcpy(p + 28 + 4 * kPixelCount, b.data(), 4 * kPixelCount);
        std::memcpy(p + 28 + 8 * kPixelCount, c.data(), 4 * kPixelCount);
        int result = 0;
        fake.component.Call(&fake.component, 10, buf, &result);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    g_raw_fill_array_ns = ns_per_iteration(state, t0);
}
BENCHMARK(RawFillArray);

void MarshalArray(benchmark::State &state)
{
    FakeComa fake;
    plf::Module module{nullptr, &fake.coma, &fake.component, &g_no_hook, "", "", ""};
    std::vector<uint32_t> a(kPixelCount, 1), b(kPixelCount, 2), c(kPixelCount, 3);
    auto t0 = Clock::now();
    for (auto _ : state) {
        const plf::Arg args[] = {plf::arg(1u), plf::arg(2u), plf::arg(kPixelCount),
                                 plf::arg(a.data()), plf::arg(b.data()), plf::arg(c.data())};
        benchmark::DoNotOptimize(plf::call(module, kPixelsMethod, args));
        benchmark::ClobberMemory();
    }
    double ns = ns_per_iteration(state, t0);
    state.counters["ns_per_call"] = ns;
    if (g_raw_fill_array_ns > 0)
        state.counters["ratio"] = ns / g_raw_fill_array_ns;
}
BENCHMARK(MarshalArray);

}  // namespace

BENCHMARK_MAIN();
