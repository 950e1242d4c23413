// fail_alloc.h - makes allocations of the calling thread fail on purpose.
//
// Include it in exactly one source file of a test program: it replaces the
// program's global operator new (all forms) with one that throws
// std::bad_alloc (or returns NULL, for the nothrow forms) once the calling
// thread's countdown reaches zero. Other threads are never affected.
//
//   failalloc::Armed arm(3);   // the 4th allocation of this thread fails
//   ...                        // and every one after it, until `arm` goes
//
// failalloc::failures() tells how many allocations were refused so far.
#pragma once

// The replacements below pair malloc with free; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstddef>
#include <cstdlib>
#include <new>

namespace failalloc {

// Allocations this thread may still make; negative: unlimited.
inline thread_local long t_countdown = -1;
inline thread_local long t_failures = 0;

inline bool refuse()
{
    if (t_countdown < 0)
        return false;
    if (t_countdown == 0) {
        ++t_failures;
        return true;
    }
    --t_countdown;
    return false;
}

// Arms the countdown for its lifetime: the first `allowed` allocations of the
// calling thread succeed, all later ones fail.
class Armed {
public:
    explicit Armed(long allowed)
    {
        t_countdown = allowed;
        t_failures = 0;
    }
    ~Armed() { t_countdown = -1; }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
};

inline long failures() { return t_failures; }

inline void *allocate(std::size_t n, std::size_t align)
{
    if (n == 0)
        n = 1;
    if (align <= alignof(std::max_align_t))
        return std::malloc(n);
    n = (n + align - 1) / align * align;
    return std::aligned_alloc(align, n);
}

}  // namespace failalloc

void *operator new(std::size_t n)
{
    void *p = failalloc::refuse() ? nullptr : failalloc::allocate(n, 0);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, std::align_val_t a)
{
    void *p = failalloc::refuse() ? nullptr : failalloc::allocate(n, static_cast<std::size_t>(a));
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    return failalloc::refuse() ? nullptr : failalloc::allocate(n, 0);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    return failalloc::refuse() ? nullptr : failalloc::allocate(n, 0);
}
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return failalloc::refuse() ? nullptr : failalloc::allocate(n, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return failalloc::refuse() ? nullptr : failalloc::allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
