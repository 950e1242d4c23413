// Send_cmd("VolUp", 0) against the in-process simulator over loopback.
//
// One named key costs its 5000 us pause plus one connection set-up, a press,
// a release and the close. The time beyond the pause is reported as a ratio
// of a raw loopback floor measured in the same run: a plain TCP connect, the
// same three request/response exchanges (20-byte super with a 28-byte answer,
// 108-byte press and 108-byte release each with a 28-byte answer) and a close,
// against a trivial responder thread.
#include <kestrel.h>
#include <tvsim.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPauseMicros = 5000.0;

// The request and answer sizes of one named key.
struct Exchange {
    size_t request, answer;
};
constexpr std::array<Exchange, 3> kExchanges = {{{20, 28}, {108, 28}, {108, 28}}};

bool ReadFull(int fd, char *buf, size_t n)
{
    while (n > 0) {
        const ssize_t got = read(fd, buf, n);
        if (got <= 0)
            return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const char *buf, size_t n)
{
    while (n > 0) {
        const ssize_t put = write(fd, buf, n);
        if (put <= 0)
            return false;
        buf += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

void NoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Answers each request of a connection with a block of the answer's size.
class Responder {
public:
    Responder()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        addr_ = addr;
        listen(listen_fd_, 16);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Responder()
    {
        stop_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
    }
    const sockaddr_in &address() const { return addr_; }

private:
    void Serve()
    {
        char buf[128] = {};
        while (!stop_) {
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                return;
            NoDelay(fd);
            for (const Exchange &x : kExchanges)
                if (!ReadFull(fd, buf, x.request) || !WriteFull(fd, buf, x.answer))
                    break;
            close(fd);
        }
    }

    int listen_fd_ = -1;
    sockaddr_in addr_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One connect, the three exchanges and the close; false on any failure.
bool RawRound(const sockaddr_in &addr)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    if (ok)
        NoDelay(fd);
    char buf[128] = {};
    for (const Exchange &x : kExchanges)
        ok = ok && WriteFull(fd, buf, x.request) && ReadFull(fd, buf, x.answer);
    close(fd);
    return ok;
}

// Mean microseconds of one raw round.
double RawFloorMicros(int rounds)
{
    Responder responder;
    for (int i = 0; i < 20; ++i)  // warm up
        RawRound(responder.address());
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!RawRound(responder.address()))
            return -1.0;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

tvsim::Simulator *simulator = nullptr;

void BM_SendCmdVolUp(benchmark::State &state)
{
    const double floor = RawFloorMicros(500);
    if (floor <= 0.0) {
        state.SkipWithError("raw loopback floor failed");
        return;
    }
    simulator->clear_records();
    Send_cmd("VolUp", 0);  // warm up
    int64_t sent = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Send_cmd("VolUp", 0));
        ++sent;
    }
    const double per_call = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                            static_cast<double>(std::max<int64_t>(sent, 1));
    if (simulator->events().size() != static_cast<size_t>(2 * (sent + 1)))
        state.SkipWithError("the simulator did not receive every press and release");
    const double beyond = per_call - kPauseMicros;
    state.counters["floor_us"] = floor;
    state.counters["beyond_pause_us"] = beyond;
    state.counters["ratio"] = beyond / floor;
}
BENCHMARK(BM_SendCmdVolUp)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

}  // namespace

int main(int argc, char **argv)
{
    // The pause is the library's; the scheduler's default slack on waking from
    // it is not, so keep it out of the figure.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    tvsim::Simulator sim;
    simulator = &sim;
    const std::string args = "remote=" + sim.remote();
    setenv("DFBARGS", args.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    simulator = nullptr;
    return 0;
}
