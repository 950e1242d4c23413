// guard.cpp - the failure line of guarded() and the thread start seam.
#include "guard.h"

#include <atomic>

namespace tvlink {
namespace {

// Starts still to succeed before the one that fails; -1: none fails.
std::atomic<int> g_starts_before_failure{-1};
std::atomic<StartFailure> g_failure{StartFailure::NoThread};

}  // namespace

DirectResult report_failure(const char *where, DirectResult r) noexcept
{
    direct_messages_error("%s: %s\n", where, DirectResultString(r));
    return r;
}

namespace detail {

bool thread_start_refused(StartFailure *how) noexcept
{
    int left = g_starts_before_failure.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (g_starts_before_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            *how = g_failure.load(std::memory_order_relaxed);
            return left == 0;
        }
    }
    return false;
}

}  // namespace detail

void fail_thread_start_for_tests(int skip, StartFailure how) noexcept
{
    g_failure.store(how, std::memory_order_relaxed);
    g_starts_before_failure.store(skip, std::memory_order_relaxed);
}

}  // namespace tvlink
