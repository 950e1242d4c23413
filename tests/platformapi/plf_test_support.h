// plf_test_support.h - what the platform module tests share:
//
//   the process's one simulator (FusionDale reads FDARGS once per process),
//   started by run_tests with the modules a program keeps started, and the
//   fixture SimTest that gives each test a fresh script and no records;
//   a log of hook reports that keeps the head of their data and can be
//   waited on (hooks of kinds 3 to 5 report on the connection's threads);
//   little-endian byte helpers, and Pattern for expected request bytes;
//   sent, listened and range for what the simulator saw.
#pragma once

#include <fusiondale.h>
#include <platformapi.h>
#include <tvsim.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace plftest {

using Bytes = std::vector<uint8_t>;

inline const char *const kInfra = "CPlatformApiInfrastructure";
inline const char *const kKalvane = "CPlatformApiKalvane";
inline const char *const kSource = "CPlatformApiSource";
inline const char *const kConn = "CPlatformApiConnectivity";

// ---------------------------------------------------------------- little-endian bytes

inline uint16_t get16(const Bytes &b, size_t off) { return uint16_t(b.at(off) | (b.at(off + 1) << 8)); }

inline uint32_t get32(const Bytes &b, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(off + i);
    return v;
}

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

inline Bytes slice(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + long(off), b.begin() + long(off + n)); }

// The block of a notification that passes no word. A data block on the wire
// is never empty: the television's notification argument always has a size,
// so a zero-word notification still arrives with a few bytes.
inline const Bytes kNoWords(4, 0);

// Expected request bytes; a byte the pattern does not name is not compared
// (the client does not write it).
class Pattern {
public:
    explicit Pattern(size_t size) : bytes_(size, -1) {}
    Pattern &u8(size_t at, uint8_t v) { return put(at, {v}); }
    Pattern &u16(size_t at, uint16_t v) { return put_le(at, v, 2); }
    Pattern &u32(size_t at, uint32_t v) { return put_le(at, v, 4); }
    Pattern &u64(size_t at, uint64_t v) { return put_le(at, v, 8); }
    Pattern &bytes(size_t at, const void *p, size_t n)
    {
        const auto *b = static_cast<const uint8_t *>(p);
        return put(at, Bytes(b, b + n));
    }
    Pattern &fill(size_t at, size_t n, uint8_t v) { return put(at, Bytes(n, v)); }
    Pattern &str(size_t at, const char *s) { return bytes(at, s, std::strlen(s) + 1); }

    testing::AssertionResult matches(const Bytes &data) const
    {
        if (data.size() != bytes_.size())
            return testing::AssertionFailure() << "request of " << data.size() << " bytes, expected "
                                               << bytes_.size();
        for (size_t i = 0; i < data.size(); ++i) {
            if (bytes_[i] >= 0 && data[i] != bytes_[i])
                return testing::AssertionFailure() << "byte " << i << " is " << int(data[i]) << ", expected "
                                                   << bytes_[i];
        }
        return testing::AssertionSuccess();
    }

private:
    Pattern &put_le(size_t at, uint64_t v, size_t n)
    {
        Bytes b(8);
        put64(b, 0, v);
        b.resize(n);
        return put(at, b);
    }
    Pattern &put(size_t at, const Bytes &b)
    {
        for (size_t i = 0; i < b.size(); ++i) bytes_.at(at + i) = b[i];
        return *this;
    }
    std::vector<int> bytes_;
};

// ---------------------------------------------------------------- the simulator

// Starts the process's one simulator, names it in FDARGS (so no module ever
// looks for a television on the LAN) and then starts the given modules;
// nothing in a test program may call a module Init before that.
class SimEnvironment : public testing::Environment {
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

// The body of a test program's main: the simulator, and the modules started
// for the whole program (none: the tests start them themselves).
inline int run_tests(int argc, char **argv, std::vector<SimEnvironment::Init> inits = {},
                     std::vector<SimEnvironment::Exit> exits = {})
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new SimEnvironment(std::move(inits), std::move(exits)));
    return RUN_ALL_TESTS();
}

// ---------------------------------------------------------------- hook reports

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

// Who a report went to: the tag the recording hook was instantiated with.
// A program numbers its own tags from kOwnTags.
enum : int { kGlobal = 0, kItf, kOther, kHandler, kOwnTags = 8 };

// One report: the tag, kind and number (which is what compares), the data
// pointer as the hook got it, and the first bytes of the data when the log
// was asked to keep them.
struct HookCall {
    int who;
    int kind;
    int id;
    const void *data = nullptr;
    Bytes head = {};
    bool operator==(const HookCall &o) const { return who == o.who && kind == o.kind && id == o.id; }
};

inline std::ostream &operator<<(std::ostream &os, const HookCall &c)
{
    return os << c.who << ":" << c.kind << ":" << c.id;
}

inline HookCall hc(int who, int kind, int id) { return HookCall{who, kind, id}; }

class HookLog : public Mailbox<HookCall> {
public:
    void add(int who, int kind, int id, const void *data)
    {
        HookCall c{who, kind, id, data};
        size_t n = head_;
        if (kind == 3 || kind == 4)  // a notification block: never past its end
            n = std::min<size_t>(n, ComaNotificationSize(data));
        if (data && n > 0)
            c.head.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
        put(c);
    }
    std::vector<HookCall> calls() const { return items(); }
    // Forgets the reports; from now on the first `head` bytes of each
    // report's data are kept (where hooks are registered, every request is
    // at least that long).
    void clear(size_t head = 0)
    {
        Mailbox::clear();
        head_ = head;
    }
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

private:
    std::atomic<size_t> head_{0};
};

inline HookLog &Hooks()
{
    static HookLog log;
    return log;
}

template <int Who>
void record_hook(int kind, int id, const void *data)
{
    Hooks().add(Who, kind, id, data);
}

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

// ---------------------------------------------------------------- what the simulator saw

// A test that starts from the simulator's default script with no records
// and no hook reports, and leaves the default script behind.
class SimTest : public testing::Test {
protected:
    void SetUp() override
    {
        Sim().reset_script();
        Sim().clear_records();
        Hooks().clear();
    }
    void TearDown() override { Sim().reset_script(); }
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

// Captures standard error (the log) around a piece of code.
template <typename F>
std::string stderr_of(F &&f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace plftest
