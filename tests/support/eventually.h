// eventually.h - waits, bounded, for something that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

// Polls pred() until it holds, for at most `timeout`; whether it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}
