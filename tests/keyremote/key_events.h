// Shared by the key remote's test programs: one simulator per program, and
// the checks of the key events it received.
#pragma once

#include <kestrel.h>
#include <tvsim.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace keytest {

// The simulator of this test program. The remote is set before any test runs,
// since the client reads its configuration once per process.
class SimulatorEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        sim_ = std::make_unique<tvsim::Simulator>();
        const std::string args = "remote=" + sim_->remote();
        ASSERT_EQ(setenv("DFBARGS", args.c_str(), 1), 0);
        // The first opening reads the configuration and reports the command
        // line on stderr; do it here so that the tests see only their own output.
        ::testing::internal::CaptureStderr();
        const DFBResult opened = kvlibrc_Init(nullptr, nullptr);
        kvlibrc_Exit();
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(opened, DFB_OK);
        ASSERT_TRUE(sim_->wait_until([] { return sim_->connections_closed() == sim_->connections_opened(); }));
        sim_->clear_records();
    }
    void TearDown() override { sim_.reset(); }
    static tvsim::Simulator &sim() { return *sim_; }

private:
    static inline std::unique_ptr<tvsim::Simulator> sim_;
};

inline tvsim::Simulator &Sim() { return SimulatorEnvironment::sim(); }

// What one event should carry; every field not named here is zero.
struct Expected {
    uint32_t type;
    uint32_t key_code;
    uint32_t key_symbol;
};

inline std::vector<Expected> PressRelease(uint32_t code, uint32_t symbol)
{
    return {{1, 0x03000000u + code, symbol}, {2, 0x03000000u + code, symbol}};
}

// The 72 bytes of the event as the television reads them: 18 little-endian words.
inline std::vector<uint8_t> WireImage(const Expected &e)
{
    const uint32_t words[18] = {1, e.type, 0, 0x28, 0, 0, e.key_code, 0, e.key_symbol,
                                0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(w >> shift));
    return bytes;
}

inline void ExpectEvents(const std::vector<tvsim::KeyEvent> &got, const std::vector<Expected> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].key_code, want[i].key_code);
        EXPECT_EQ(got[i].key_symbol, want[i].key_symbol);
        EXPECT_EQ(got[i].raw, WireImage(want[i]));
    }
}

// Waits until the simulator has seen every opened connection closed again.
inline bool AllConnectionsClosed()
{
    return Sim().wait_until([] { return Sim().connections_closed() == Sim().connections_opened(); });
}

// The test program's main: every test runs with the simulator set up.
inline int RunWithSimulator(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SimulatorEnvironment);
    return RUN_ALL_TESTS();
}

}  // namespace keytest
