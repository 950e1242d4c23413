// plf_test_support.h - what the platform module tests share: one in-process
// simulator per test program (FusionDale reads FDARGS once per process), a
// pattern of expected request bytes, and a recorder of hook calls.
#pragma once

#include <fusiondale.h>
#include <platformapi.h>
#include <tvsim.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plftest {

inline tvsim::Simulator *&sim()
{
    static tvsim::Simulator *instance = nullptr;
    return instance;
}

// Starts the simulator on a loopback port and names it in FDARGS before any
// module Init of the process.
class SimulatorEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        sim() = new tvsim::Simulator();
        std::string args = "remote=" + sim()->remote();
        setenv("FDARGS", args.c_str(), 1);
    }
    void TearDown() override
    {
        delete sim();
        sim() = nullptr;
    }
};

inline const char *const kInfra = "CPlatformApiInfrastructure";
inline const char *const kKalvane = "CPlatformApiKalvane";
inline const char *const kSource = "CPlatformApiSource";

// Expected request bytes; -1 marks a byte the client does not write.
class Pattern {
public:
    explicit Pattern(size_t size) : bytes_(size, -1) {}
    Pattern &u8(size_t at, uint8_t v) { return put(at, &v, 1); }
    Pattern &u16(size_t at, uint16_t v) { return put(at, &v, 2); }
    Pattern &u32(size_t at, uint32_t v) { return put(at, &v, 4); }
    Pattern &u64(size_t at, uint64_t v) { return put(at, &v, 8); }
    Pattern &bytes(size_t at, const void *p, size_t n) { return put(at, p, n); }
    Pattern &fill(size_t at, size_t n, uint8_t v)
    {
        for (size_t i = 0; i < n; ++i)
            bytes_.at(at + i) = v;
        return *this;
    }
    Pattern &str(size_t at, const char *s) { return put(at, s, std::strlen(s) + 1); }

    testing::AssertionResult matches(const std::vector<uint8_t> &data) const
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
    Pattern &put(size_t at, const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        for (size_t i = 0; i < n; ++i)
            bytes_.at(at + i) = b[i];
        return *this;
    }
    std::vector<int> bytes_;
};

inline uint32_t le32(const std::vector<uint8_t> &data, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, data.data() + at, 4);
    return v;
}

inline void set32(std::vector<uint8_t> &data, size_t at, uint32_t v)
{
    std::memcpy(data.data() + at, &v, 4);
}

// Hook calls as (who, kind, id), with the first bytes of the data when asked.
struct HookCall {
    std::string who;
    int kind;
    int id;
    bool data;
    std::vector<uint8_t> head;
    bool operator==(const HookCall &o) const
    {
        return who == o.who && kind == o.kind && id == o.id;
    }
};

inline std::ostream &operator<<(std::ostream &os, const HookCall &c)
{
    return os << c.who << ":" << c.kind << ":" << c.id;
}

class HookLog {
public:
    static HookLog &get()
    {
        static HookLog log;
        return log;
    }
    void add(const char *who, int kind, int id, const void *data)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        HookCall c{who, kind, id, data != nullptr, {}};
        size_t n = head_;
        if (kind == 3 || kind == 4)  // a notification block: never past its end
            n = std::min<size_t>(n, ComaNotificationSize(data));
        if (data && n > 0)
            c.head.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
        calls_.push_back(c);
    }
    std::vector<HookCall> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // head: how many bytes of each hook's data to keep (requests are at
    // least this long where hooks are registered).
    void clear(size_t head = 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        head_ = head;
    }

private:
    mutable std::mutex mutex_;
    std::vector<HookCall> calls_;
    size_t head_ = 0;
};

inline void global_hook(int kind, int id, const void *data) { HookLog::get().add("global", kind, id, data); }
inline void itf_hook(int kind, int id, const void *data) { HookLog::get().add("itf", kind, id, data); }
inline void other_hook(int kind, int id, const void *data) { HookLog::get().add("other", kind, id, data); }

inline HookCall hc(const char *who, int kind, int id) { return HookCall{who, kind, id, false, {}}; }

// Captures standard error (the log) around a piece of code.
template <typename F>
std::string stderr_of(F &&f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace plftest
