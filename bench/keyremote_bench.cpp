// Send_cmd("VolUp", 0) against the in-process simulator over loopback.
//
// One named key costs its 5000 us pause plus one connection: connect, SUPER
// "IDiVine", the pause, a press, a release (each a SendEvent answered by the
// television) and the close. The row sets beside it, against the same
// simulator and in alternating blocks:
//
//   raw client   the same steps on the wire, byte for byte, from a plain
//                socket that reads its own answers (no threads)
//   pause        the bare usleep(5000), to take the pause out of both
//
// and reports, per command, wall time beyond the pause and process CPU
// beyond the pause's own, for Send_cmd and for the raw client, with their
// ratios (targets: <= 2 x the raw client for both). Process CPU counts every
// thread, the simulator's included (see loopback.h). Before measuring, the
// row checks that the simulator records the same key events from the raw
// client as from Send_cmd.
#include <kestrel.h>
#include <tvsim.h>

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::Stretch;
using bench::Totals;

constexpr useconds_t kPause = 5000;  // Send_cmd's pause before each press of a named key

tvsim::Simulator *simulator = nullptr;

void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The key remote's wire for one named key, laid out by hand. Little-endian
// words throughout; every message starts with size, serial, type.
//   SUPER (type 0, serial 0): 20 bytes, the name "IDiVine" and its zero.
//   SendEvent (type 1, serials 1 and 2): instance, method 3, flag 1 (respond),
//     a DATA block (type 4) of the 72-byte event, the zero terminator: 108 bytes.
// The event is the television's 32-bit DFBInputEvent: class 1 (input), type
// 1 press / 2 release, flags 0x28 (key code, key symbol), key code 0x03000000
// + the RC-6 code (16 for VolUp), key symbol 0xF04C (volume up), all else 0.
class RawKeyClient {
public:
    explicit RawKeyClient(uint16_t port)
    {
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr_.sin_port = htons(port);
        const uint32_t super_words[] = {20, 0, 0};
        for (size_t i = 0; i < 3; ++i)
            put_u32(&super_[4 * i], super_words[i]);
        std::memcpy(&super_[12], "IDiVine", 8);
    }

    // One command: connect, SUPER, pause, press, release, close.
    bool Command(useconds_t pause)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_) == 0;
        uint32_t instance = 0;
        if (ok) {
            // Nagle off, as the key remote's socket; a time limit on reads
            // (writes of a few bytes to an empty socket never wait).
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const timeval limit{bench::kGiveUp.count(), 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ok = Exchange(fd, super_.data(), super_.size(), 0, &instance) && instance != 0;
        }
        if (ok && pause != 0)
            usleep(pause);
        ok = ok && SendEvent(fd, 1, instance, 1) && SendEvent(fd, 2, instance, 2);
        close(fd);
        return ok;
    }

private:
    bool SendEvent(int fd, uint32_t serial, uint32_t instance, uint32_t type)
    {
        std::array<uint8_t, 108> m{};
        const uint32_t head[] = {108, serial, 1, instance, 3, 1, 4, 72};
        for (size_t i = 0; i < std::size(head); ++i)
            put_u32(&m[4 * i], head[i]);
        const uint32_t event[18] = {1, type, 0, 0x28, 0, 0, 0x03000000u + 16, 0, 0xF04C};
        for (size_t i = 0; i < 18; ++i)
            put_u32(&m[32 + 4 * i], event[i]);
        // m[104..107]: the terminator, zero.
        return Exchange(fd, m.data(), m.size(), serial, nullptr);
    }

    // Sends a message and reads its answer: a response (type 2) to `serial`
    // with result 0, whose new instance goes to *instance.
    static bool Exchange(int fd, const uint8_t *msg, size_t size, uint32_t serial, uint32_t *instance)
    {
        const auto give_up = Clock::now() + bench::kGiveUp;
        if (!bench::send_all(bench::Wait::Blocking, fd, msg, size, give_up))
            return false;
        uint8_t in[64];
        size_t have = 0;
        size_t need = 12;
        while (have < need) {
            const ssize_t got = read(fd, in + have, sizeof in - have);
            if (got <= 0)
                return false;
            have += static_cast<size_t>(got);
            if (have >= 12) {
                need = (get_u32(in) + 3) & ~size_t{3};
                if (need < 28 || need > sizeof in)
                    return false;
            }
        }
        if (have != need || get_u32(in + 8) != 2 || get_u32(in + 12) != serial || get_u32(in + 16) != 0)
            return false;
        if (instance)
            *instance = get_u32(in + 20);
        return true;
    }

    sockaddr_in addr_{};
    std::array<uint8_t, 20> super_{};
};

// Until the simulator has seen every connection close, so that its work on
// the last one falls inside the CPU window.
bool AllClosed(tvsim::Simulator &sim)
{
    return sim.wait_until([&] { return sim.connections_closed() == sim.connections_opened(); },
                          std::chrono::seconds(5));
}

enum class Kind { SendCmd, Raw, Pause };

// A block of `n` commands of one kind; false when one failed or the
// simulator did not record its two key events.
bool Block(Kind kind, int n, RawKeyClient &raw, Totals &into)
{
    tvsim::Simulator &sim = *simulator;
    sim.clear_records();
    bool ok = true;
    const Stretch s;
    for (int i = 0; i < n; ++i) {
        switch (kind) {
        case Kind::SendCmd: ok = Send_cmd("VolUp", 0) == 0 && ok; break;
        case Kind::Raw: ok = raw.Command(kPause) && ok; break;
        case Kind::Pause: usleep(kPause); break;
        }
    }
    const auto end = Clock::now();
    if (kind != Kind::Pause)
        ok = AllClosed(sim) && ok;
    into.add(s, end, n);
    if (kind != Kind::Pause)
        ok = ok && sim.events().size() == size_t(2 * n);
    return ok;
}

// Both kinds of command record the same press and release.
bool SameKeyEvents(RawKeyClient &raw)
{
    tvsim::Simulator &sim = *simulator;
    sim.clear_records();
    if (Send_cmd("VolUp", 0) != 0 || !raw.Command(kPause) || !AllClosed(sim))
        return false;
    const std::vector<tvsim::KeyEvent> e = sim.events();
    return e.size() == 4 && e[0].type == 1 && e[1].type == 2 && e[0].raw.size() == 72 && e[0].raw == e[2].raw &&
           e[1].raw == e[3].raw && e[0].connection != e[2].connection;
}

constexpr int kBlock = 20;

// Each iteration is one round: a block of each kind, in an order that
// changes from round to round. The row's time is Send_cmd's beyond the
// pause, per command.
void SendCmdVolUp(benchmark::State &state)
{
    RawKeyClient raw(simulator->port());
    if (!SameKeyEvents(raw)) {
        state.SkipWithError("the raw client's key events differ from Send_cmd's");
        return;
    }
    Totals ours, client, pause, unused;
    bool ok = Block(Kind::SendCmd, 3, raw, unused) && Block(Kind::Raw, 3, raw, unused);  // warm up
    int round = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        const double ours_before = ours.wall_ns, pause_before = pause.wall_ns;
        for (int k = 0; k < 3 && ok; ++k) {
            switch ((round + k) % 3) {
            case 0: ok = Block(Kind::SendCmd, kBlock, raw, ours); break;
            case 1: ok = Block(Kind::Raw, kBlock, raw, client); break;
            default: ok = Block(Kind::Pause, kBlock, raw, pause); break;
            }
        }
        const double beyond_ns = (ours.wall_ns - ours_before) - (pause.wall_ns - pause_before);
        state.SetIterationTime(std::max(0.0, beyond_ns) / 1e9 / kBlock);
        ++round;
    }
    simulator->clear_records();
    if (!ok) {
        state.SkipWithError("a command failed or the simulator missed a key event");
        return;
    }
    const double ours_wall = ours.wall_us() - pause.wall_us();
    const double ours_cpu = ours.cpu_us() - pause.cpu_us();
    const double raw_wall = client.wall_us() - pause.wall_us();
    const double raw_cpu = client.cpu_us() - pause.cpu_us();
    auto &c = state.counters;
    c["pause_us"] = pause.wall_us();
    c["pause_cpu_us"] = pause.cpu_us();
    c["beyond_pause_us"] = ours_wall;
    c["cpu_us"] = ours_cpu;
    c["raw_client_beyond_pause_us"] = raw_wall;
    c["raw_client_cpu_us"] = raw_cpu;
    c["ratio_vs_raw_client"] = ours_wall / raw_wall;
    c["cpu_ratio_vs_raw_client"] = ours_cpu / raw_cpu;
}
BENCHMARK(SendCmdVolUp)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    // The pause is the library's; the scheduler's default slack on waking from
    // it is not, so keep it out of the figures.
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
