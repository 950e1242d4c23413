// log.h - the message layer: the log every printer of the library writes to,
// and the printers themselves.
//
// The log is the standard error stream until the configuration names a file
// ("log-file") or a UDP address ("log-udp"); from then on every line goes
// there, each line of a UDP log in one datagram.
//
// Every printer formats its line into a bounded buffer and hands it to the
// log with a single write, so lines of different threads never interleave
// inside a line. The public printers (DirectFBError, direct_messages_*) are
// declared in direct.h and defined in log.cpp.
#pragma once

#include <direct.h>

#include <cstdarg>
#include <cstddef>

namespace tvlink {

// Lines are formatted into buffers of this size.
constexpr size_t kLogBufferSize = 512;

// Writes `length` bytes to the log in one write.
void log_write(const char *text, size_t length) noexcept;

// prefix + formatted text (bounded to kLogBufferSize) + suffix, one write.
void log_vprintf(const char *prefix, const char *format, va_list ap, const char *suffix) noexcept;

// The whole formatted line, bounded to kLogBufferSize, one write. Never silenced.
void log_printf(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// "(*) " + text, unless DMT_INFO is quiet.
void log_info(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// " (!!!)  *** WARNING [<text>] *** [<file>:<line> in <function>()]\n", unless
// DMT_WARNING is quiet. `file` is printed as given.
void log_warning(const char *file, const char *function, int line, const char *format, ...) noexcept
    __attribute__((format(printf, 4, 5)));

// "(!) " + text + "    --> " + the system's text for `err` + "\n", unless
// DMT_ERROR is quiet.
void log_perror(int err, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

// The system's text for `err`, in `buf` (of `size` bytes) or a static string;
// for any thread.
const char *error_text(int err, char *buf, size_t size) noexcept;

// The result code for a system error number.
DirectResult errno_result(int err) noexcept;

// From now on the log is the file `path`, opened for appending (created with
// mode 0664 when missing). When it cannot be opened the log stays as it was,
// the error is reported and its result returned.
DirectResult log_to_file(const char *path) noexcept;

// From now on every line is sent as one UDP datagram to host:port.
DirectResult log_to_udp(const char *host, int port) noexcept;

// Tests only: the log is the standard error stream again.
void log_reset_for_tests() noexcept;

}  // namespace tvlink
