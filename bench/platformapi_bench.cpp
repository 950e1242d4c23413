// Platform modules against the in-process simulator over loopback. Each row
// measures its own baselines in the same run, in alternating blocks, and
// names the baseline of every ratio:
//
//   AudioSetVolume   one kvApi_kv_AudioSetVolume round trip (68-byte request,
//       56-byte reply on the wire) beside raw ping-pongs of the same sizes
//       between two threads, once with both ends blocking in read() and once
//       with both ends busy-polling (the latency floor); wall and process CPU
//       per call for each (targets: <= 1.5 x raw blocking, wall and CPU)
//   Notifications    notifications reaching the application's handler beside
//       raw one-way streams of 44-byte messages to a thread that reads each
//       with its own read, blocking and busy-polling; rate and process CPU
//       per message for each (target: >= 0.8 of the raw blocking rate). For
//       a stream, busy-polling is no ceiling: a blocked reader finds messages
//       queued up, a polling one takes each as it lands.
//   PlainFill* / Marshal*   the call engine alone, no network, beside a plain
//       fill of the same request bytes (checked to be the same bytes); ns per
//       call
//
// Process CPU counts every thread: for our stack the client's and the
// in-process simulator's, for a raw baseline both of its ends (see loopback.h).
#include <kvApi_client.h>
#include <plfapisrc_client.h>

#include "loopback.h"
#include "kvApi_rows.h"

#include <tvsim.h>

#include <benchmark/benchmark.h>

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

using bench::Clock;
using bench::Stretch;
using bench::Totals;
using bench::Wait;

double g_plain_fill_scalar_ns = 0;
double g_plain_fill_array_ns = 0;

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

// Lets the threads of our stack finish what they do after the last answer
// (the simulator's reader going back to sleep) inside the CPU window.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `n` raw round trips of the call's sizes to a peer thread; both ends wait `how`.
bool RawRoundTrips(Wait how, int n, Totals &into)
{
    bench::SocketPair pair;
    if (!pair.ok())
        return false;
    const auto give_up = Clock::now() + bench::kGiveUp;
    std::thread peer([how, fd = pair.b, give_up] {
        char buf[kCallRequest] = {};
        while (bench::receive_all(how, fd, buf, kCallRequest, give_up) &&
               bench::send_all(how, fd, buf, kCallReply, give_up)) {
        }
    });
    char buf[kCallRequest] = {};
    bool ok = true;
    const Stretch s;
    for (int i = 0; i < n && ok; ++i)
        ok = bench::send_all(how, pair.a, buf, kCallRequest, give_up) &&
             bench::receive_all(how, pair.a, buf, kCallReply, give_up);
    const auto end = Clock::now();
    shutdown(pair.a, SHUT_WR);
    peer.join();
    into.add(s, end, n);
    return ok;
}

void OurRoundTrips(int n, Totals &into)
{
    const Stretch s;
    for (int i = 0; i < n; ++i)
        benchmark::DoNotOptimize(kvApi_kv_AudioSetVolume(uint32_t(i)));
    const auto end = Clock::now();
    settle();
    into.add(s, end, n);
}

// The counters of a row that compares our stack with both raw baselines.
void Report(benchmark::State &state, const Totals &ours, const Totals &blocking, const Totals &busy,
            const char *unit)
{
    auto &c = state.counters;
    const std::string u = unit;
    c[u] = ours.wall_us();
    c["cpu_us"] = ours.cpu_us();
    c["raw_blocking_" + u] = blocking.wall_us();
    c["raw_blocking_cpu_us"] = blocking.cpu_us();
    c["raw_busypoll_" + u] = busy.wall_us();
    c["raw_busypoll_cpu_us"] = busy.cpu_us();
    if (blocking.cpu_ns > 0)
        c["cpu_ratio_vs_raw_blocking"] = ours.cpu_us() / blocking.cpu_us();
    if (busy.cpu_ns > 0)
        c["cpu_ratio_vs_raw_busypoll"] = ours.cpu_us() / busy.cpu_us();
}

constexpr int kCallsPerBlock = 1000;

// Each iteration is one round: a block of calls through our stack and a block
// of each raw ping-pong, in an order that changes from round to round. The
// row's time is our stack's, per call.
void AudioSetVolume(benchmark::State &state)
{
    tvsim::Simulator &sim = simulator();
    if (kvApi_Init(0, nullptr) != 0) {
        state.SkipWithError("kvApi_Init failed");
        return;
    }
    sim.clear_records();
    Totals ours, blocking, busy, unused;
    OurRoundTrips(100, unused);  // warm up
    bool ok = RawRoundTrips(Wait::Blocking, 100, unused) && RawRoundTrips(Wait::BusyPoll, 100, unused);
    int round = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        const double before = ours.wall_ns;
        for (int k = 0; k < 3 && ok; ++k) {
            switch ((round + k) % 3) {
            case 0: OurRoundTrips(kCallsPerBlock, ours); break;
            case 1: ok = RawRoundTrips(Wait::Blocking, kCallsPerBlock, blocking); break;
            default: ok = RawRoundTrips(Wait::BusyPoll, kCallsPerBlock, busy); break;
            }
        }
        state.SetIterationTime((ours.wall_ns - before) / 1e9 / kCallsPerBlock);
        ++round;
    }
    const size_t recorded = sim.calls().size();
    kvApi_Exit();
    sim.clear_records();
    if (!ok) {
        state.SkipWithError("a raw ping-pong failed");
        return;
    }
    if (recorded != size_t(100 + ours.count)) {
        state.SkipWithError("the simulator did not record every call");
        return;
    }
    Report(state, ours, blocking, busy, "us_per_call");
    state.counters["ratio_vs_raw_blocking"] = ours.wall_us() / blocking.wall_us();
    state.counters["ratio_vs_raw_busypoll"] = ours.wall_us() / busy.wall_us();
}
BENCHMARK(AudioSetVolume)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

constexpr int kBatch = 2000;

// `kBatch` raw messages of a notification's size to a reading thread; both
// ends wait `how`. The stretch ends when the reader has the last one.
bool RawOneWay(Wait how, Totals &into)
{
    bench::SocketPair pair;
    if (!pair.ok())
        return false;
    const auto give_up = Clock::now() + bench::kGiveUp;
    Clock::time_point last{};
    bool all = false;
    std::thread reader([&, how, fd = pair.b] {
        char buf[kNotification];
        int got = 0;
        while (got < kBatch && bench::receive_all(how, fd, buf, kNotification, give_up))
            ++got;
        last = Clock::now();
        all = got == kBatch;
    });
    char buf[kNotification] = {};
    bool ok = true;
    const Stretch s;
    for (int i = 0; i < kBatch && ok; ++i)
        ok = bench::send_all(how, pair.a, buf, kNotification, give_up);
    if (!ok)
        shutdown(pair.a, SHUT_RDWR);
    reader.join();
    into.add(s, last, kBatch);
    return ok && all;
}

// What the handler has seen of the current batch.
struct Delivery {
    std::atomic<int> received{0};
    std::mutex mutex;
    std::condition_variable cv;
    Clock::time_point last{};
    bool complete = false;
} g_delivery;

}  // namespace

// The program's own handler (it replaces the library's default).
extern "C" void plfapisrc_brkN_OnDestinationStatusChanged(unsigned int, unsigned int)
{
    if (g_delivery.received.fetch_add(1, std::memory_order_relaxed) + 1 == kBatch) {
        std::lock_guard lock(g_delivery.mutex);
        g_delivery.last = Clock::now();
        g_delivery.complete = true;
        g_delivery.cv.notify_all();
    }
}

namespace {

bool OurNotifications(tvsim::Simulator &sim, Totals &into)
{
    g_delivery.received = 0;
    {
        std::lock_guard lock(g_delivery.mutex);
        g_delivery.complete = false;
    }
    const Stretch s;
    for (int i = 0; i < kBatch; ++i)
        sim.notify_words("CPlatformApiSource", 0, {uint32_t(i), 0});
    std::unique_lock lock(g_delivery.mutex);
    if (!g_delivery.cv.wait_for(lock, bench::kGiveUp, [] { return g_delivery.complete; }))
        return false;
    const auto last = g_delivery.last;
    lock.unlock();
    settle();
    into.add(s, last, kBatch);
    return true;
}

// Each iteration is one round: a batch through our stack and a batch of each
// raw stream, in an order that changes from round to round. The row's time
// is our stack's, per batch of 2000.
void Notifications(benchmark::State &state)
{
    tvsim::Simulator &sim = simulator();
    if (plfapisrc_Init(0, nullptr) != 0) {
        state.SkipWithError("plfapisrc_Init failed");
        return;
    }
    plfapisrc_EnableNotification(0);
    Totals ours, blocking, busy, unused;
    bool ok = OurNotifications(sim, unused) && RawOneWay(Wait::Blocking, unused) &&
              RawOneWay(Wait::BusyPoll, unused);  // warm up
    int round = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        const double before = ours.wall_ns;
        for (int k = 0; k < 3 && ok; ++k) {
            switch ((round + k) % 3) {
            case 0: ok = OurNotifications(sim, ours); break;
            case 1: ok = RawOneWay(Wait::Blocking, blocking); break;
            default: ok = RawOneWay(Wait::BusyPoll, busy); break;
            }
        }
        state.SetIterationTime((ours.wall_ns - before) / 1e9);
        ++round;
    }
    plfapisrc_DisableNotification(0);
    plfapisrc_Exit();
    if (!ok) {
        state.SkipWithError("notifications or raw messages lost");
        return;
    }
    Report(state, ours, blocking, busy, "us_per_msg");
    state.counters["per_second"] = ours.per_second();
    state.counters["raw_blocking_per_second"] = blocking.per_second();
    state.counters["raw_busypoll_per_second"] = busy.per_second();
    state.counters["ratio_vs_raw_blocking"] = ours.per_second() / blocking.per_second();
    state.counters["ratio_vs_raw_busypoll"] = ours.per_second() / busy.per_second();
}
BENCHMARK(Notifications)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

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

plf::Hook g_no_hook{nullptr};
// kv_AudioSetVolume and kv_GlowSetPixelArray as the generator makes them.
const plf::Method &kScalarMethod = kvApi_rows::method_kv_AudioSetVolume;
const plf::Method &kPixelsMethod = kvApi_rows::method_kv_GlowSetPixelArray;
constexpr uint32_t kPixelCount = 339;  // 28 + 12 * 339 = 4096 bytes

double ns_per_iteration(benchmark::State &state, Clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(state.iterations());
}

// The plain fills write the same request bytes straight in. They reach the
// buffer and the call through the same function pointers as the engine and
// know their lengths only at run time, as the engine does, so their copies
// are the C library's memcpy like the engine's: each is a floor for the
// engine's work, not a slower copy loop the compiler chose.
int PlainFillScalar(FakeComa &fake, uint32_t v)
{
    IComa *coma = &fake.coma;
    IComaComponent *component = &fake.component;
    benchmark::DoNotOptimize(coma);
    benchmark::DoNotOptimize(component);
    void *buf = nullptr;
    coma->GetLocal(coma, 8, &buf);
    std::memcpy(static_cast<uint8_t *>(buf) + 4, &v, 4);
    int result = 0;
    component->Call(component, 16, buf, &result);
    return result;
}

int PlainFillArray(FakeComa &fake, uint32_t count, const uint32_t *a, const uint32_t *b, const uint32_t *c)
{
    IComa *coma = &fake.coma;
    IComaComponent *component = &fake.component;
    benchmark::DoNotOptimize(coma);
    benchmark::DoNotOptimize(component);
    benchmark::DoNotOptimize(count);
    const uint32_t bytes = 4 * count;
    void *buf = nullptr;
    coma->GetLocal(coma, 28 + 3 * bytes, &buf);
    uint8_t *p = static_cast<uint8_t *>(buf);
    const uint32_t head[6] = {1, 2, count, 28, 28 + bytes, 28 + 2 * bytes};
    std::memcpy(p + 4, head, sizeof head);
    std::memcpy(p + 28, a, bytes);
    std::memcpy(p + 28 + bytes, b, bytes);
    std::memcpy(p + 28 + 2 * bytes, c, bytes);
    int result = 0;
    component->Call(component, 10, buf, &result);
    return result;
}

// The first `size` bytes that `fill` leaves in a cleared buffer.
template <typename Fill>
std::vector<uint8_t> written(FakeComa &fake, size_t size, Fill fill)
{
    std::memset(fake.buffer, 0, sizeof fake.buffer);
    fill();
    return {fake.buffer, fake.buffer + size};
}

void PlainFillScalar(benchmark::State &state)
{
    FakeComa fake;
    auto t0 = Clock::now();
    uint32_t v = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainFillScalar(fake, v++));
    g_plain_fill_scalar_ns = ns_per_iteration(state, t0);
    state.counters["ns_per_call"] = g_plain_fill_scalar_ns;
}
BENCHMARK(PlainFillScalar);

void MarshalScalar(benchmark::State &state)
{
    FakeComa fake;
    plf::Module module{nullptr, &fake.coma, &fake.component, &g_no_hook, "", "", ""};
    const plf::Arg probe[] = {plf::arg(0x01020304u)};
    if (written(fake, 8, [&] { PlainFillScalar(fake, 0x01020304u); }) !=
        written(fake, 8, [&] { plf::call(module, kScalarMethod, probe); })) {
        state.SkipWithError("the plain fill writes other bytes than the engine");
        return;
    }
    uint32_t v = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        const plf::Arg args[] = {plf::arg(v++)};
        benchmark::DoNotOptimize(plf::call(module, kScalarMethod, args));
    }
    double ns = ns_per_iteration(state, t0);
    state.counters["ns_per_call"] = ns;
    if (g_plain_fill_scalar_ns > 0)
        state.counters["ratio_vs_plain_fill"] = ns / g_plain_fill_scalar_ns;
}
BENCHMARK(MarshalScalar);

void PlainFillArray(benchmark::State &state)
{
    FakeComa fake;
    std::vector<uint32_t> a(kPixelCount, 1), b(kPixelCount, 2), c(kPixelCount, 3);
    auto t0 = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PlainFillArray(fake, kPixelCount, a.data(), b.data(), c.data()));
        benchmark::ClobberMemory();
    }
    g_plain_fill_array_ns = ns_per_iteration(state, t0);
    state.counters["ns_per_call"] = g_plain_fill_array_ns;
}
BENCHMARK(PlainFillArray);

void MarshalArray(benchmark::State &state)
{
    FakeComa fake;
    plf::Module module{nullptr, &fake.coma, &fake.component, &g_no_hook, "", "", ""};
    std::vector<uint32_t> a(kPixelCount), b(kPixelCount), c(kPixelCount);
    for (uint32_t i = 0; i < kPixelCount; ++i) {
        a[i] = i;
        b[i] = 0x10000 + i;
        c[i] = 0x20000 + i;
    }
    const plf::Arg args[] = {plf::arg(1u), plf::arg(2u), plf::arg(kPixelCount),
                             plf::arg(a.data()), plf::arg(b.data()), plf::arg(c.data())};
    if (written(fake, 4096, [&] { PlainFillArray(fake, kPixelCount, a.data(), b.data(), c.data()); }) !=
        written(fake, 4096, [&] { plf::call(module, kPixelsMethod, args); })) {
        state.SkipWithError("the plain fill writes other bytes than the engine");
        return;
    }
    auto t0 = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(plf::call(module, kPixelsMethod, args));
        benchmark::ClobberMemory();
    }
    double ns = ns_per_iteration(state, t0);
    state.counters["ns_per_call"] = ns;
    if (g_plain_fill_array_ns > 0)
        state.counters["ratio_vs_plain_fill"] = ns / g_plain_fill_array_ns;
}
BENCHMARK(MarshalArray);

}  // namespace

BENCHMARK_MAIN();
