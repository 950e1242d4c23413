// config.h - the remoting stack's configuration, read once per process.
//
// DirectFB side (key remote): directfbrc files, DFBARGS, "--dfb:" options.
// FusionDale side (platform modules): fusiondalerc files, FDARGS, "--fd:" options.
// Both feed the message configuration (direct_config->quiet).
#pragma once

#include <direct.h>

#include <cstdarg>
#include <cstddef>
#include <string>

namespace tvlink {

// Where the television is. `configured` false: no "remote" option was seen;
// an empty host means "find it by broadcast discovery". Port 0 means 2323.
struct RemoteTarget {
    bool configured = false;
    std::string host;
    int port = 0;
};

// DirectFB's configuration; the first call reads it, later calls return DR_OK
// and change nothing. argc/argv may be NULL: the program's own command line
// is then read from the process ("commandline read: %s" lines on stderr).
DirectResult dfb_config_init(int *argc, char *(*argv[]));
RemoteTarget dfb_remote();

// FusionDale's configuration; the first call reads it, later calls return DR_OK.
// "--fd:" entries are removed from *argv by moving the later entries forward
// (and *argc is lowered); an unknown option in a fusiondalerc file fails with 5.
DirectResult fd_config_init(int *argc, char *(*argv[]));
RemoteTarget fd_remote();

// Tests only: forget what was read, so the next init reads again.
void config_reset_for_tests();

// Tests only: read the system-wide files from `dir` instead of the built-in
// configuration folder; NULL restores the built-in one.
void config_set_sysconfdir_for_tests(const char *dir);

// The log (standard error). Lines are formatted into buffers of this size and
// written with one write each.
constexpr size_t kLogBufferSize = 512;
void log_write(const char *text, size_t length);
// prefix + formatted text (bounded to kLogBufferSize) + suffix, one write.
void log_vprintf(const char *prefix, const char *format, va_list ap, const char *suffix);
// "(*) " + text, unless DMT_INFO is quiet.
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tvlink
