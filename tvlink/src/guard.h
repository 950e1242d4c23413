// guard.h - keeps C++ exceptions inside the library.
//
// Every function the library's C interface reaches runs its body through
// guarded(): an allocation that fails or a thread that cannot start becomes
// a result code and one error line, never an exception in the caller's
// program. The body itself is written so that a throw leaves nothing
// half-made (objects are allocated before anything travels, and owned by
// RAII until they are handed out).
#pragma once

#include <direct.h>

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace tvlink {

// Prints "(!) <where>: <description of r>" and returns r.
DirectResult report_failure(const char *where, DirectResult r) noexcept;

template <class Body>
DirectResult guarded(const char *where, Body &&body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return report_failure(where, DR_NOLOCALMEMORY);
    } catch (const std::system_error &) {
        return report_failure(where, DR_FAILURE);
    } catch (...) {
        return report_failure(where, DR_FAILURE);
    }
}

// Starts a thread as std::thread does (throwing std::system_error when it
// cannot). Every thread of the library is started here.
template <class Fn>
std::thread start_thread(Fn &&fn);

// How a thread start fails for a test: no thread (std::system_error, as
// std::thread when the system has none left), or no memory (std::bad_alloc).
enum class StartFailure { NoThread, NoMemory };

namespace detail {
// Tests: whether this start should fail (see fail_thread_start_for_tests),
// and how.
bool thread_start_refused(StartFailure *how) noexcept;
}  // namespace detail

// Tests: of the process's next thread starts, the first `skip` succeed and
// the one after them fails, as `how` says; later ones succeed again. -1
// switches it off.
void fail_thread_start_for_tests(int skip, StartFailure how = StartFailure::NoThread) noexcept;

template <class Fn>
std::thread start_thread(Fn &&fn)
{
    StartFailure how{};
    if (detail::thread_start_refused(&how)) {
        if (how == StartFailure::NoMemory)
            throw std::bad_alloc();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start refused for a test");
    }
    return std::thread(std::forward<Fn>(fn));
}

}  // namespace tvlink
