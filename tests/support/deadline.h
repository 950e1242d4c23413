// deadline.h - a test that stops is a failure, not a hung suite.
//
//   Deadline deadline(std::chrono::seconds(20), "the flood");
//   deadline.note("round 12 of 400, 8 threads");   // said when it passes
//
// When the time passes before the object goes, the program prints what it
// was doing and ends at once with exit status 1: threads that wait forever
// cannot be joined, so nothing else could end it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class Deadline {
public:
    Deadline(std::chrono::milliseconds limit, std::string what) : what_(std::move(what))
    {
        watch_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, limit, [this] { return over_; }))
                return;
            std::fprintf(stderr, "Deadline of %lld ms passed: %s (%s)\n", static_cast<long long>(limit.count()),
                         what_.c_str(), note_.c_str());
            std::fflush(stderr);
            std::fflush(stdout);
            std::_Exit(1);
        });
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        cv_.notify_one();
        watch_.join();
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    // What the test is doing now.
    void note(std::string text)
    {
        std::lock_guard lock(mutex_);
        note_ = std::move(text);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool over_ = false;
    std::string what_, note_;
    std::thread watch_;
};
