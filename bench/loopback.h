// loopback.h - what the benchmarks' raw baselines share: a connected loopback
// TCP pair, whole-buffer transfers that either block in the kernel or
// busy-poll it, and wall plus process CPU time of a stretch of work.
//
// Process CPU is user + system time of every thread of this process
// (CLOCK_PROCESS_CPUTIME_ID). The simulator runs in-process, so a figure of
// our stack includes the television's side as well; each raw baseline runs
// its peer as a thread of this process too, so its CPU includes the peer's in
// the same way.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bench {

using Clock = std::chrono::steady_clock;

// Blocking transfers give up after this (SO_RCVTIMEO / SO_SNDTIMEO), busy
// polls at a deadline this far ahead: no loop waits for ever.
constexpr std::chrono::seconds kGiveUp{10};

inline double process_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// How both ends of a raw baseline wait for their bytes.
enum class Wait {
    Blocking,  // read()/write() block in the kernel until the bytes are there
    BusyPoll,  // recv()/send() with MSG_DONTWAIT, retried at once: the latency floor
};

inline bool transfer_all(Wait how, bool receiving, int fd, void *buf, size_t n, Clock::time_point give_up)
{
    char *p = static_cast<char *>(buf);
    unsigned misses = 0;
    while (n > 0) {
        ssize_t done;
        if (how == Wait::Blocking)
            done = receiving ? ::read(fd, p, n) : ::send(fd, p, n, MSG_NOSIGNAL);
        else
            done = receiving ? ::recv(fd, p, n, MSG_DONTWAIT) : ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done > 0) {
            p += done;
            n -= static_cast<size_t>(done);
            continue;
        }
        if (done == 0)
            return false;  // the peer closed
        if (errno == EINTR)
            continue;
        if (how == Wait::Blocking || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;  // an error, or a blocking transfer that timed out
        if ((++misses & 0x3ff) == 0 && Clock::now() > give_up)
            return false;
    }
    return true;
}

inline bool receive_all(Wait how, int fd, void *buf, size_t n, Clock::time_point give_up)
{
    return transfer_all(how, true, fd, buf, n, give_up);
}

inline bool send_all(Wait how, int fd, const void *buf, size_t n, Clock::time_point give_up)
{
    return transfer_all(how, false, fd, const_cast<void *>(buf), n, give_up);
}

// Nagle off (as on every Voodoo socket) and the blocking time limits.
inline void tune(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{};
    limit.tv_sec = kGiveUp.count();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A connected loopback TCP pair.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair()
    {
        const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            if (l >= 0)
                close(l);
            return;
        }
        a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (a >= 0 && connect(a, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        if (a >= 0)
            tune(a);
        if (b >= 0)
            tune(b);
    }
    ~SocketPair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    bool ok() const { return a >= 0 && b >= 0; }
};

// Wall and process CPU time of one stretch of work, and the sum of many.
struct Stretch {
    Clock::time_point wall0 = Clock::now();
    double cpu0 = process_cpu_ns();
};

struct Totals {
    double wall_ns = 0, cpu_ns = 0;
    int64_t count = 0;

    // Adds a stretch of `n` operations that ended at `wall_end`, its CPU read now.
    void add(const Stretch &s, Clock::time_point wall_end, int64_t n)
    {
        wall_ns += std::chrono::duration<double, std::nano>(wall_end - s.wall0).count();
        cpu_ns += process_cpu_ns() - s.cpu0;
        count += n;
    }
    double wall_us() const { return count ? wall_ns / 1e3 / static_cast<double>(count) : 0.0; }
    double cpu_us() const { return count ? cpu_ns / 1e3 / static_cast<double>(count) : 0.0; }
    double per_second() const { return wall_ns > 0 ? static_cast<double>(count) * 1e9 / wall_ns : 0.0; }
};

}  // namespace bench
