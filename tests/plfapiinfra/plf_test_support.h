// Shared by the platform module tests: one simulator per test program, a
// record of hook reports, and little-endian byte helpers for requests and
// scripted replies.
#pragma once

#include <tvsim.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plftest {

using Bytes = std::vector<uint8_t>;

inline uint32_t get32(const Bytes &b, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(off + i);
    return v;
}

inline uint16_t get16(const Bytes &b, size_t off) { return uint16_t(b.at(off) | (b.at(off + 1) << 8)); }

inline void put16(Bytes &b, size_t off, uint16_t v)
{
    b.at(off) = uint8_t(v);
    b.at(off + 1) = uint8_t(v >> 8);
}

inline void put32(Bytes &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.at(off + i) = uint8_t(v >> (8 * i));
}

inline void put64(Bytes &b, size_t off, uint64_t v)
{
    put32(b, off, uint32_t(v));
    put32(b, off + 4, uint32_t(v >> 32));
}

// n bytes counting up from `first`, wrapping at 256.
inline Bytes pattern(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

// The block of a notification that passes no word. A data block on the wire
// is never empty: the television's notification argument always has a size,
// so a zero-word notification still arrives with a few bytes.
inline const Bytes kNoWords(4, 0);

inline Bytes slice(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

// The process's one simulator. The environment starts it, names it in FDARGS
// (so the module never looks for a television on the LAN) and then starts the
// modules; nothing in a test program may call a module Init before that.
class SimEnvironment : public ::testing::Environment {
public:
    using Init = int (*)(int, char *[]);
    using Exit = void (*)();

    SimEnvironment(std::vector<Init> inits, std::vector<Exit> exits) : inits_(std::move(inits)), exits_(std::move(exits)) {}

    void SetUp() override
    {
        sim_ = std::make_unique<tvsim::Simulator>();
        const std::string args = "remote=" + sim_->remote();
        ASSERT_EQ(setenv("FDARGS", args.c_str(), 1), 0);
        for (Init init : inits_) ASSERT_EQ(init(0, nullptr), 0);
    }

    void TearDown() override
    {
        for (Exit exit : exits_) exit();
        sim_.reset();
    }

    static tvsim::Simulator &sim() { return *sim_; }

private:
    std::vector<Init> inits_;
    std::vector<Exit> exits_;
    static inline std::unique_ptr<tvsim::Simulator> sim_;
};

inline tvsim::Simulator &Sim() { return SimEnvironment::sim(); }

// Values recorded on the connection's threads (by hooks of kinds 3 to 5 or
// by the test program's own notification handlers) and read by the test.
template <typename T>
class Mailbox {
public:
    void put(const T &v)
    {
        {
            std::lock_guard lock(mu_);
            items_.push_back(v);
        }
        cv_.notify_all();
    }
    std::vector<T> items() const
    {
        std::lock_guard lock(mu_);
        return items_;
    }
    void clear()
    {
        std::lock_guard lock(mu_);
        items_.clear();
    }
    // Waits (bounded) until some recorded item satisfies pred.
    bool wait_any(const std::function<bool(const T &)> &pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return std::any_of(items_.begin(), items_.end(), pred); });
    }
    bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<T> items_;
};

// Hook reports, from the calling thread (kinds 1, 2) and from the connection's
// threads (kinds 3 to 5).
struct HookCall {
    int who;  // the tag the recording hook was instantiated with
    int kind;
    int id;
    const void *data;
    bool operator==(const HookCall &) const = default;
};

class HookLog : public Mailbox<HookCall> {
public:
    std::vector<HookCall> calls() const { return items(); }
    // Waits (bounded) for the report of that kind and number to the hook
    // tagged `who`.
    bool wait_for(int who, int kind, int id) const
    {
        return wait_any([&](const HookCall &c) { return c.who == who && c.kind == kind && c.id == id; });
    }
    // The (who, kind) pairs reported for one number, in order.
    std::vector<std::pair<int, int>> sequence(int id) const
    {
        std::vector<std::pair<int, int>> out;
        for (const HookCall &c : calls())
            if (c.id == id) out.emplace_back(c.who, c.kind);
        return out;
    }
};

inline HookLog &Hooks()
{
    static HookLog log;
    return log;
}

enum : int { kGlobal = 0 };

template <int Who>
void record_hook(int kind, int id, const void *data)
{
    Hooks().put({Who, kind, id, data});
}

// A test that starts from the simulator's default script with no records
// and no hook reports.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sim().reset_script();
        Sim().clear_records();
        Hooks().clear();
    }
};

// Registers a hook with a module's registration function for the lifetime
// of the object.
template <typename Register, typename Hook>
struct ScopedHook {
    Register reg;
    ScopedHook(Register r, Hook hook) : reg(r) { reg(hook); }
    ~ScopedHook() { reg(nullptr); }
    ScopedHook(const ScopedHook &) = delete;
    ScopedHook &operator=(const ScopedHook &) = delete;
};

// The only call recorded since the records were cleared, when it went to
// `method` with a request of `size` bytes; otherwise a test failure and nullopt.
inline std::optional<tvsim::CallRecord> sent(uint32_t method, size_t size)
{
    const auto calls = Sim().calls();
    if (calls.size() != 1) {
        ADD_FAILURE() << calls.size() << " calls recorded instead of one";
        return std::nullopt;
    }
    EXPECT_EQ(calls[0].method, method);
    EXPECT_EQ(calls[0].data.size(), size);
    if (calls[0].method != method || calls[0].data.size() != size) return std::nullopt;
    return calls[0];
}

// The numbers of the Listens (listen = true) or Unlistens the simulator saw
// for one component, in order.
inline std::vector<uint32_t> listened(const std::string &component, bool listen)
{
    std::vector<uint32_t> out;
    for (const auto &r : Sim().listens())
        if (r.component == component && r.listen == listen) out.push_back(r.notification);
    return out;
}

inline std::vector<uint32_t> range(uint32_t lo, uint32_t hi)
{
    std::vector<uint32_t> out;
    for (uint32_t n = lo; n <= hi; ++n) out.push_back(n);
    return out;
}

}  // namespace plftest
