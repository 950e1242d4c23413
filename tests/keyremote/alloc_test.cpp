// The key remote when allocations fail: every entry point returns (a result
// where it has one) instead of letting an exception reach its C caller, and
// the remote works as before once memory is there again.
#include "key_events.h"

#include "../support/fail_alloc.h"

#include <divine.h>
#include <kestrel.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using keytest::ExpectEvents;
using keytest::PressRelease;
using keytest::Sim;

namespace {

constexpr long kMaxAllocations = 5000;  // far more than one key press needs

struct Entry {
    const char *name;
    std::function<DFBResult()> call;
};

// Runs `call` with the first n allocations of this thread allowed, for
// n = 0, 1, 2, ... until a run needs no more than it was allowed.
void FailEachAllocationInTurn(const Entry &entry)
{
    SCOPED_TRACE(entry.name);
    bool finished = false;
    for (long n = 0; n <= kMaxAllocations && !finished; ++n) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        DFBResult result = DFB_FAILURE;
        long refused;
        bool threw = false;
        {
            failalloc::Armed arm(n);
            try {
                result = entry.call();
            } catch (...) {
                threw = true;
            }
            refused = failalloc::failures();
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(threw) << "an exception reached the caller with " << n << " allocations";
        finished = refused == 0;
        if (finished)
            EXPECT_EQ(result, DFB_OK) << "with " << n << " allocations:\n" << err;
        else
            EXPECT_TRUE(result == DFB_OK || result == DFB_NOSYSTEMMEMORY)
                << "with " << n << " allocations: " << DirectResultString(result) << "\n" << err;
        kvlibrc_Exit();
    }
    EXPECT_TRUE(finished) << "still allocating after " << kMaxAllocations << " allocations";

    // Nothing was left half-made: the next key press travels as always.
    Sim().clear_records();
    ASSERT_EQ(Send_cmd("VolUp", 0), DFB_OK);
    ExpectEvents(Sim().events(), PressRelease(16, 0xF04C));
}

// An interface of the test's own keeps the connection open, so every opening
// below shares it: this test is about the key remote's entry points, not
// about opening a connection, which the connection's own tests cover.
TEST(AllocationFailure, EveryEntryPointReturns)
{
    IDiVine *held = nullptr;
    ASSERT_EQ(DiVineCreate(&held), DFB_OK);
    const Entry entries[] = {
        {"Send_cmd", [] { return Send_cmd("VolUp", 0); }},
        {"Send_str", [] { return Send_str("a1"); }},
        {"kvlibrc_Init and the key calls",
         [] {
             const DFBResult r = kvlibrc_Init(nullptr, nullptr);
             kvlibrc_KeyDown(3, 0, 16);
             kvlibrc_KeyUp(3, 0, 16);
             kvlibrc_RequestActivity(4, 1, 0);
             const DFBResult exit = kvlibrc_Exit();
             return r != DFB_OK ? r : exit;
         }},
    };
    for (const Entry &e : entries)
        FailEachAllocationInTurn(e);
    held->Release(held);
}

}  // namespace

int main(int argc, char **argv)
{
    return keytest::RunWithSimulator(argc, argv);
}
