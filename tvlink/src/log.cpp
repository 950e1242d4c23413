// log.cpp - the log (standard error) and the message printers.
#include "log.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace tvlink {
namespace {

bool quiet(DirectMessageType type) {
    return (__atomic_load_n(&direct_config->quiet, __ATOMIC_RELAXED) & type) != 0;
}

// Writes the first `n` bytes of `line`, at most `size - 1` of them (what a
// bounded snprintf into `size` bytes kept); nothing when formatting failed.
void write_formatted(const char *line, int n, size_t size) {
    if (n < 0)
        return;
    log_write(line, static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

}  // namespace

void log_write(const char *text, size_t length) noexcept {
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void log_vprintf(const char *prefix, const char *format, va_list ap, const char *suffix) noexcept {
    char text[kLogBufferSize];
    if (std::vsnprintf(text, sizeof text, format, ap) < 0)
        text[0] = '\0';
    char line[kLogBufferSize + 256];
    int n = std::snprintf(line, sizeof line, "%s%s%s", prefix, text, suffix ? suffix : "");
    write_formatted(line, n, sizeof line);
}

void log_printf(const char *format, ...) noexcept {
    char line[kLogBufferSize];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    write_formatted(line, n, sizeof line);
}

void log_info(const char *format, ...) noexcept {
    if (quiet(DMT_INFO))
        return;
    va_list ap;
    va_start(ap, format);
    log_vprintf("(*) ", format, ap, nullptr);
    va_end(ap);
}

void log_warning(const char *file, const char *function, int line, const char *format, ...) noexcept {
    if (quiet(DMT_WARNING))
        return;
    char where[256];
    std::snprintf(where, sizeof where, "] *** [%s:%d in %s()]\n", file, line, function);
    va_list ap;
    va_start(ap, format);
    log_vprintf(" (!!!)  *** WARNING [", format, ap, where);
    va_end(ap);
}

}  // namespace tvlink

extern "C" {

DFBResult DirectFBError(const char *msg, DFBResult result) {
    const char *text = DirectFBErrorString(result);
    if (msg)
        tvlink::log_printf("(#) DirectFBError [%s]: %s\n", msg, text);
    else
        tvlink::log_printf("(#) DirectFBError: %s\n", text);
    return result;
}

void direct_messages_derror(DirectResult result, const char *format, ...) {
    if (tvlink::quiet(DMT_ERROR))
        return;
    char suffix[128];
    std::snprintf(suffix, sizeof suffix, "    --> %s\n", DirectResultString(result));
    va_list ap;
    va_start(ap, format);
    tvlink::log_vprintf("(!) ", format, ap, suffix);
    va_end(ap);
}

void direct_messages_error(const char *format, ...) {
    if (tvlink::quiet(DMT_ERROR))
        return;
    va_list ap;
    va_start(ap, format);
    tvlink::log_vprintf("(!) ", format, ap, nullptr);
    va_end(ap);
}

}  // extern "C"
