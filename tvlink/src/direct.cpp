// direct.cpp - result code descriptions and the log printers.
//
// Every printer formats its line into a bounded buffer and hands it to the
// log (standard error) with a single write, so lines of different threads
// never interleave inside a line.
#include <direct.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "config.h"

namespace {

DirectConfig g_direct_config{DMT_NONE};

// The generic range takes the low 11 bits; DirectFB's own codes live in the
// block of 2048 starting at this base.
constexpr unsigned kIndexMask = 0x7FF;
constexpr unsigned kDirectFBBase = 0x891A1000u;

const char *const kGeneric[] = {
    "OK",
    "General failure!",
    "Initialization error!",
    "Internal bug!",
    "Interface was released!",
    "Not supported!",
    "Not implemented!",
    "Access denied!",
    "Invalid area present!",
    "Invalid argument!",
    "Out of memory!",
    "Out of shared memory!",
    "Resource is locked!",
    "Buffer is empty!",
    "File not found!",
    "General I/O error!",
    "Resource is busy!",
    "No (suitable) implementation found!",
    "Operation timed out!",
    "'thiz' argument is NULL!",
    "Requested ID not found!",
    "Resource was destroyed!",
    "Fusion IPC error detected!",
    "Buffer is too large!",
    "Operation has been interrupted!",
    "No context available!",
    "Resource temporarily unavailable!",
    "Limit has been exceeded!",
    "No such (remote) method!",
    "No such (remote) instance!",
    "Appropriate item not found!",
    "Some versions didn't match!",
    "End of file!",
    "Object is suspended!",
    "Operation incomplete!",
    "No core (loaded)!",
};
constexpr unsigned kGenericCount = sizeof kGeneric / sizeof kGeneric[0];

// A result may carry any 32-bit value (the peer sends 4 bytes); read its bits
// without treating it as one of the enumerators.
unsigned code_of(const DirectResult &result) {
    unsigned v = 0;
    static_assert(sizeof v == sizeof result);
    std::memcpy(&v, &result, sizeof v);
    return v;
}

const char *describe(unsigned code) {
    if (code <= kIndexMask)
        return code < kGenericCount ? kGeneric[code] : "UNKNOWN RESULT CODE!";
    if ((code & ~kIndexMask) == kDirectFBBase) {
        switch (code & kIndexMask) {
        case 1: return "Out of video memory!";
        case 2: return "No font has been set!";
        case 3: return "No image has been set!";
        default: return "UKNOWN DIRECTFB RESULT!";
        }
    }
    return "UNKNOWN RESULT CODE TYPE!";
}

bool errors_quiet() { return (__atomic_load_n(&direct_config->quiet, __ATOMIC_RELAXED) & DMT_ERROR) != 0; }

}  // namespace

namespace tvlink {

void log_write(const char *text, size_t length) {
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

void log_vprintf(const char *prefix, const char *format, va_list ap, const char *suffix) {
    char text[kLogBufferSize];
    std::vsnprintf(text, sizeof text, format, ap);
    char line[kLogBufferSize + 256];
    int n = std::snprintf(line, sizeof line, "%s%s%s", prefix, text, suffix ? suffix : "");
    if (n < 0)
        return;
    log_write(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void log_info(const char *format, ...) {
    if (__atomic_load_n(&direct_config->quiet, __ATOMIC_RELAXED) & DMT_INFO)
        return;
    va_list ap;
    va_start(ap, format);
    log_vprintf("(*) ", format, ap, nullptr);
    va_end(ap);
}

}  // namespace tvlink

extern "C" {

DirectConfig *direct_config = &g_direct_config;

const char *DirectResultString(DirectResult result) { return describe(code_of(result)); }

const char *DirectFBErrorString(DFBResult result) { return describe(code_of(result)); }

DFBResult DirectFBError(const char *msg, DFBResult result) {
    char line[tvlink::kLogBufferSize];
    const char *text = describe(code_of(result));
    int n = msg ? std::snprintf(line, sizeof line, "(#) DirectFBError [%s]: %s\n", msg, text)
                : std::snprintf(line, sizeof line, "(#) DirectFBError: %s\n", text);
    if (n > 0)
        tvlink::log_write(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    return result;
}

void direct_messages_derror(DirectResult result, const char *format, ...) {
    if (errors_quiet())
        return;
    char suffix[128];
    std::snprintf(suffix, sizeof suffix, "    --> %s\n", describe(code_of(result)));
    va_list ap;
    va_start(ap, format);
    tvlink::log_vprintf("(!) ", format, ap, suffix);
    va_end(ap);
}

void direct_messages_error(const char *format, ...) {
    if (errors_quiet())
        return;
    va_list ap;
    va_start(ap, format);
    tvlink::log_vprintf("(!) ", format, ap, nullptr);
    va_end(ap);
}

}  // extern "C"
