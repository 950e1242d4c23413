// config.h - the remoting stack's configuration, read once per process.
//
// DirectFB side (key remote): directfbrc files, DFBARGS, "--dfb:" options.
// FusionDale side (platform modules): fusiondalerc files, FDARGS, "--fd:" options.
// Both feed the message configuration (direct_config->quiet) and the log.
#pragma once

#include <direct.h>

#include <string>

// The message layer; connection.cpp still reaches the log through this header.
#include "log.h"

namespace tvlink {

// Where the television is. `configured` false: no "remote" option was seen;
// an empty host means "find it by broadcast discovery". Port 0 means 2323.
struct RemoteTarget {
    bool configured = false;
    std::string host;
    int port = 0;
};

// DirectFB's configuration; the first call reads it, later calls change
// nothing and return the first call's result: a reading that failed makes
// every later call fail the same way, with one line that says so. argc/argv may be NULL: the program's own command line
// is then read from the process ("commandline read: %s" lines on stderr).
DirectResult dfb_config_init(int *argc, char *(*argv[]));
RemoteTarget dfb_remote();

// FusionDale's configuration; the first call reads it, later calls return its
// result as DirectFB's do.
// "--fd:" entries are removed from *argv by moving the later entries forward
// (and *argc is lowered); an unknown option in a fusiondalerc file fails with 5.
//
// Neither init throws: an allocation that fails ends the reading with
// DR_NOLOCALMEMORY, and *argv is then still the arguments in their order,
// without the ones that were applied.
DirectResult fd_config_init(int *argc, char *(*argv[]));
RemoteTarget fd_remote();

// What this client advertises when it looks for the television by broadcast
// discovery (DirectFB's "player-name", "player-vendor", "player-model" and
// "player-uuid" options).
struct PlayerIdentity {
    std::string name = "Unnamed Player";
    std::string vendor;
    std::string model;
    std::string uuid;  // copied as text into the 16 bytes; empty: a fresh random uuid
};
PlayerIdentity player_identity();

// Tests only: forget what was read, so the next init reads again; the log is
// the standard error stream again.
void config_reset_for_tests();

// Tests only: read the system-wide files from `dir` instead of the built-in
// configuration folder; NULL restores the built-in one.
void config_set_sysconfdir_for_tests(const char *dir);

}  // namespace tvlink
