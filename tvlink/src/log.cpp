// log.cpp - the log and the message printers.
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tvlink {
namespace {

// The descriptor the log writes to; -1 for the standard error stream. Once
// set, the number stays the same: a later log is put in its place with
// dup3(), so a writer never holds a number that was closed meanwhile.
std::atomic<int> g_log_fd{-1};
std::mutex g_log_change_mutex;  // taken only to change the log

// Makes `fd` (owned from here on) the log.
void install(int fd)
{
    std::lock_guard lock(g_log_change_mutex);
    const int current = g_log_fd.load(std::memory_order_acquire);
    if (current >= 0 && ::dup3(fd, current, O_CLOEXEC) == current) {
        ::close(fd);
        return;
    }
    // The first log of its own (or dup3 failed): the older one, if any, stays
    // open, since a writer may still be using its number.
    g_log_fd.store(fd, std::memory_order_release);
}

bool quiet(DirectMessageType type)
{
    return (__atomic_load_n(&direct_config->quiet, __ATOMIC_RELAXED) & type) != 0;
}

// Writes the first `n` bytes of `line`, at most `size - 1` of them (what a
// bounded snprintf into `size` bytes kept); nothing when formatting failed.
void write_formatted(const char *line, int n, size_t size)
{
    if (n < 0)
        return;
    log_write(line, static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

}  // namespace

void log_write(const char *text, size_t length) noexcept
{
    int fd = g_log_fd.load(std::memory_order_acquire);
    if (fd < 0)
        fd = STDERR_FILENO;
    bool retried = false;
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A UDP log reports a refused earlier datagram on the next one;
            // this one is sent again once.
            if (errno == ECONNREFUSED && !retried) {
                retried = true;
                continue;
            }
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void log_vprintf(const char *prefix, const char *format, va_list ap, const char *suffix) noexcept
{
    char text[kLogBufferSize];
    if (std::vsnprintf(text, sizeof text, format, ap) < 0)
        text[0] = '\0';
    char line[kLogBufferSize + 256];
    int n = std::snprintf(line, sizeof line, "%s%s%s", prefix, text, suffix ? suffix : "");
    write_formatted(line, n, sizeof line);
}

void log_printf(const char *format, ...) noexcept
{
    char line[kLogBufferSize];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    write_formatted(line, n, sizeof line);
}

void log_info(const char *format, ...) noexcept
{
    if (quiet(DMT_INFO))
        return;
    va_list ap;
    va_start(ap, format);
    log_vprintf("(*) ", format, ap, nullptr);
    va_end(ap);
}

void log_warning(const char *file, const char *function, int line, const char *format, ...) noexcept
{
    if (quiet(DMT_WARNING))
        return;
    char where[256];
    std::snprintf(where, sizeof where, "] *** [%s:%d in %s()]\n", file, line, function);
    va_list ap;
    va_start(ap, format);
    log_vprintf(" (!!!)  *** WARNING [", format, ap, where);
    va_end(ap);
}

void log_perror(int err, const char *format, ...) noexcept
{
    if (quiet(DMT_ERROR))
        return;
    char buf[128];
    char suffix[160];
    std::snprintf(suffix, sizeof suffix, "    --> %s\n", error_text(err, buf, sizeof buf));
    va_list ap;
    va_start(ap, format);
    log_vprintf("(!) ", format, ap, suffix);
    va_end(ap);
}

const char *error_text(int err, char *buf, size_t size) noexcept
{
    return strerror_r(err, buf, size);  // the GNU form: returns the text
}

DirectResult errno_result(int err) noexcept
{
    switch (err) {
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
        return DR_ACCESSDENIED;
    case ENOENT:
        return DR_FILENOTFOUND;
    case EAGAIN:
    case EBUSY:
        return DR_BUSY;
    default:
        return DR_FAILURE;
    }
}

DirectResult log_to_file(const char *path) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    if (fd < 0) {
        const int err = errno;
        log_perror(err, "Direct/Log: Could not open '%s' for writing!\n", path);
        return errno_result(err);
    }
    install(fd);
    return DR_OK;
}

DirectResult log_to_udp(const char *host, int port) noexcept
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo *found = nullptr;
    const int gai = ::getaddrinfo(host, service, &hints, &found);
    if (gai != 0) {
        direct_messages_error("Direct/Log: Looking up host '%s' failed (%s)!\n", host, gai_strerror(gai));
        return gai == EAI_MEMORY ? DR_NOLOCALMEMORY : DR_FAILURE;
    }
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int err = errno;
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        log_perror(err, "Direct/Log: Could not send to '%s:%d'!\n", host, port);
        return errno_result(err);
    }
    install(fd);
    return DR_OK;
}

void log_reset_for_tests() noexcept
{
    std::lock_guard lock(g_log_change_mutex);
    const int old = g_log_fd.exchange(-1);
    if (old >= 0)
        ::close(old);
}

}  // namespace tvlink

extern "C" {

DFBResult DirectFBError(const char *msg, DFBResult result)
{
    const char *text = DirectFBErrorString(result);
    if (msg)
        tvlink::log_printf("(#) DirectFBError [%s]: %s\n", msg, text);
    else
        tvlink::log_printf("(#) DirectFBError: %s\n", text);
    return result;
}

void direct_messages_derror(DirectResult result, const char *format, ...)
{
    if (tvlink::quiet(DMT_ERROR))
        return;
    char suffix[128];
    std::snprintf(suffix, sizeof suffix, "    --> %s\n", DirectResultString(result));
    va_list ap;
    va_start(ap, format);
    tvlink::log_vprintf("(!) ", format, ap, suffix);
    va_end(ap);
}

void direct_messages_error(const char *format, ...)
{
    if (tvlink::quiet(DMT_ERROR))
        return;
    va_list ap;
    va_start(ap, format);
    tvlink::log_vprintf("(!) ", format, ap, nullptr);
    va_end(ap);
}

}  // extern "C"
