// options.cpp - the Direct, Fusion and Voodoo option sets, and the names of
// DirectFB's local graphics core.
//
// A remote client has no local core, no shared-memory world and serves no
// proxy: most names are checked as the local libraries check them and then
// have no effect. What takes effect: the message options (quiet), the log
// (log-file, log-udp) and what this client advertises in discovery.
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include <strings.h>

#include "config.h"
#include "log.h"

namespace tvlink {
namespace {

// What an option takes as its value.
enum class Takes {
    // The option is taken without its value being looked at, so a missing, empty or arbitrary
    // value is accepted alike.
    Anything,  // no value, or one that is not looked at
    Text,      // a value that is not empty
    // Checked by parse_number against 0..INT_MAX: digits only, so "12" and "007" pass, while
    // "+12", " 12" and "1e3" fail.
    Number,    // a decimal number, 0 to INT_MAX
    // A leading '-' is stripped and the rest is checked as a Number, so "-0" and "-12" pass, while
    // "--1" and "-" fail.
    Signed,    // a decimal number with an optional '-'
    // Checked by is_mask: base 0 of strtoull, so "0x10" is 16, "010" is 8 and "10" is 10. Anything
    // above 0xFFFFFFFF is refused.
    Mask,      // a number in C notation (decimal, 0x hexadecimal, 0 octal), 32 bits
    // "11" and "11,13" pass; ",11", "11,", "11,,13" and "" fail.
    Numbers,   // decimal numbers separated by commas
};

// check_option compares `name` exactly, case-sensitively, and `takes` chooses which check its
// value gets.
struct Option {
    const char *name;
    Takes takes;
};

// How a layer words its complaints.
struct Layer {
    // Goes before "/Config" in both the missing-value line and the wrong-form line.
    const char *prefix;     // "Direct", "Fusion", "Voodoo"
    const char *bad_value;  // the line for a value of the wrong form
};

// Only kVoodoo words a wrong-form value differently; the missing-value line is the same for all
// three layers.
constexpr Layer kDirect{"Direct", "Could not parse value!"};
constexpr Layer kFusion{"Fusion", "Could not parse value!"};
constexpr Layer kVoodoo{"Voodoo", "Invalid value specified!"};

// The tables stay one entry or one run of names a line, as they are read.
// clang-format off
constexpr Option kDirectOptions[] = {
    {"debug", Takes::Anything},
    {"no-debug", Takes::Anything},
    {"debugmem", Takes::Anything},
    {"no-debugmem", Takes::Anything},
    {"trace", Takes::Anything},
    {"no-trace", Takes::Anything},
    {"fatal-break", Takes::Anything},
    {"no-fatal-break", Takes::Anything},
    {"sighandler", Takes::Anything},
    {"no-sighandler", Takes::Anything},
    {"thread_block_signals", Takes::Anything},
    {"no-thread_block_signals", Takes::Anything},
    {"dont-catch", Takes::Numbers},
    {"thread-priority-scale", Takes::Signed},
    {"thread-priority", Takes::Signed},
    {"thread-stacksize", Takes::Number},
    {"memcpy", Takes::Text},
    {"module-dir", Takes::Text},
    {"disable-module", Takes::Text},
};

constexpr Option kFusionOptions[] = {
    {"tmpfs", Takes::Text},
    {"shmfile-group", Takes::Text},
    {"force-slave", Takes::Anything},
    {"no-force-slave", Takes::Anything},
    {"debugshm", Takes::Anything},
    {"no-debugshm", Takes::Anything},
    {"madv-remove", Takes::Anything},
    {"no-madv-remove", Takes::Anything},
    {"secure-fusion", Takes::Anything},
    {"no-secure-fusion", Takes::Anything},
    {"trace-ref", Takes::Text},
};

constexpr Option kVoodooOptions[] = {
    {"proxy-memory-max", Takes::Number},
    {"proxy-surface-max", Takes::Number},
    {"proxy-layer-mask", Takes::Mask},
    {"proxy-stacking-mask", Takes::Mask},
    {"proxy-resource-id", Takes::Mask},
    {"server-fork", Takes::Anything},
    {"no-server-fork", Takes::Anything},
    {"server-single", Takes::Text},
};

// DirectFB's own names for its local core ("layer-palette-<n>" is matched
// apart). A remote client applies "remote", "session", "banner",
// "no-banner" and "include" itself.
constexpr std::string_view kDirectFBCoreNames[] = {
    "accelerator", "agp", "agpmem-limit", "autoflip-window", "bg-color", "bg-image", "bg-none", "bg-tile",
    "block-all-signals", "busid", "capslock-meta", "core-sighandler", "cursor", "cursor-automation",
    "cursor-updates", "decorations", "deinit-check", "depth", "desktop-buffer-mode", "dma", "elo-device",
    "fbdev", "font-format", "font-premult", "force-desktop", "force-windowed", "graphics-vt", "h3600-device",
    "hardware", "i8xx_overlay_pipe_b", "init-layer", "keep-accumulators", "layer-bg-color",
    "layer-bg-color-index", "layer-bg-image", "layer-bg-none", "layer-bg-tile", "layer-buffer-mode",
    "layer-depth", "layer-format", "layer-rotate", "layer-size", "layer-src-key", "layer-src-key-index",
    "layer-stacking", "lefty", "linux-input-devices", "linux-input-grab", "linux-input-ir-only",
    "matrox-cable-type", "matrox-crtc2", "matrox-sgram", "matrox-tv-standard", "max-axis-rate",
    "max-font-row-width", "max-font-rows", "mmio-length", "mmio-phys", "mmx", "mode", "motion-compression",
    "mouse-gpm-source", "mouse-protocol", "mouse-source", "mut-device", "no-agp", "no-autoflip-window",
    "no-capslock-meta", "no-core-sighandler", "no-cursor", "no-cursor-automation", "no-cursor-updates",
    "no-decorations", "no-deinit-check", "no-dma", "no-font-premult", "no-graphics-vt", "no-hardware",
    "no-init-layer", "no-lefty", "no-linux-input-grab", "no-matrox-sgram", "no-mmx", "no-motion-compression",
    "no-mouse-gpm-source", "no-smooth-downscale", "no-smooth-upscale", "no-software", "no-software-trace",
    "no-software-warn", "no-startstop", "no-surface-sentinel", "no-sync", "no-thrifty-surface-buffers",
    "no-translucent-windows", "no-vt", "no-vt-switch", "no-vt-switching", "no-warn", "pci-id",
    "penmount-device", "pixelformat", "primary-layer", "primary-only", "resource-manager", "scaled",
    "screenshot-dir", "smooth-downscale", "smooth-upscale", "software", "software-trace", "software-warn",
    "startstop", "surface-sentinel", "surface-shmpool-size", "sync", "system", "thrifty-surface-buffers",
    "translucent-windows", "tslib-devices", "unichrome-revision", "video-length", "video-phys",
    "videoram-limit", "vsync-after", "vsync-none", "vt", "vt-num", "vt-switch", "vt-switching", "warn",
    "window-surface-policy", "wm", "zytronic-device",
};
// clang-format on

bool is_mask(const char *text)
{
    // strtoull skips leading whitespace and accepts a sign, negating the value modulo 2^64; empty
    // text would parse as 0 with *end at the terminator. These cases are refused before the call.
    if (!*text || *text == '-' || *text == '+' || *text == ' ')
        return false;
    // Cleared so that an ERANGE seen afterwards can only come from this call, e.g. for a number
    // wider than 64 bits.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // *end must be the terminator, so "0x10z" fails. 4294967296 (one past 0xFFFFFFFF) fails on the
    // range test.
    return errno == 0 && *end == '\0' && v <= 0xFFFFFFFFull;
}

// "11" or "11,13,...": digits, separated by single commas.
bool is_numbers(const char *text)
{
    // digit_seen says whether the current run has a digit. A comma is allowed only after one and
    // resets it, so a trailing comma or empty text ends false.
    bool digit_seen = false;
    for (const char *p = text; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            digit_seen = true;
        } else if (*p == ',' && digit_seen) {
            digit_seen = false;
        } else {
            return false;
        }
    }
    return digit_seen;
}

// Reached from check_option only with a non-empty value.
bool value_fits(Takes takes, const char *value)
{
    // Written only by a successful parse_number and never read.
    long ignored = 0;
    switch (takes) {
    case Takes::Anything:
    case Takes::Text:
        return true;
    case Takes::Number:
        return parse_number(value, 0, INT_MAX, &ignored);
    case Takes::Signed:
        // "-5" checks "5"; "-" checks "", which parse_number refuses.
        return value[0] == '-' ? parse_number(value + 1, 0, INT_MAX, &ignored)
                               : parse_number(value, 0, INT_MAX, &ignored);
    case Takes::Mask:
        return is_mask(value);
    case Takes::Numbers:
        return is_numbers(value);
    }
    return false;
}

// Looks `name` up in `options`: DR_UNSUPPORTED when it is not there, else
// the check of its value.
template <size_t N>
DirectResult check_option(const Layer &layer, const Option (&options)[N], const char *name, const char *value)
{
    for (const Option &o : options) {
        if (std::strcmp(o.name, name) != 0)
            continue;
        // An Anything option returns DR_OK before the value is checked, so "debug=xyz" is taken
        // too.
        if (o.takes == Takes::Anything)
            return DR_OK;
        // Any other kind needs a non-null, non-empty value, else "No value specified!" and
        // DR_INVARG.
        if (!has_value(value))
            return missing_value(layer.prefix, name);
        if (!value_fits(o.takes, value)) {
            direct_messages_error("%s/Config '%s': %s\n", layer.prefix, name, layer.bad_value);
            return DR_INVARG;
        }
        return DR_OK;
    }
    // A name not in the table gives DR_UNSUPPORTED, which lets the caller try the next layer's
    // setter.
    return DR_UNSUPPORTED;
}

// A value that must be one of `choices` (letter case ignored).
bool one_of(const char *value, std::initializer_list<const char *> choices)
{
    // An option given without a value never matches a choice, so "fatal-level" alone is refused.
    if (!value)
        return false;
    for (const char *c : choices)
        if (strcasecmp(value, c) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Direct: the message configuration and the log.

void quiet_update(unsigned set, unsigned clear)
{
    // The configured quiet mask is read, changed and stored back with relaxed loads and stores.
    DirectMessageType *q = &direct_config->quiet;
    unsigned v = static_cast<unsigned>(__atomic_load_n(q, __ATOMIC_RELAXED));
    // Bits in `set` are added, then bits in `clear` are removed. set_quiet always passes 0 for one
    // of the two.
    v = (v | set) & ~clear;
    __atomic_store_n(q, static_cast<DirectMessageType>(v), __ATOMIC_RELAXED);
}

bool message_type(const char *name, unsigned *bit)
{
    // Compared with strcmp, so only these lowercase spellings are known, and "Info" is an unknown
    // type.
    static const struct {
        const char *name;
        unsigned bit;
    } kTypes[] = {
        {"info", DMT_INFO},
        {"warning", DMT_WARNING},
        {"error", DMT_ERROR},
        {"once", DMT_ONCE},
        {"unimplemented", DMT_UNIMPLEMENTED},
    };
    for (const auto &t : kTypes) {
        if (std::strcmp(name, t.name) == 0) {
            *bit = t.bit;
            return true;
        }
    }
    return false;
}

// "quiet", "quiet=<type>", "no-quiet", "no-quiet=<type>".
DirectResult set_quiet(bool quiet, const char *name, const char *value)
{
    // Without a value, bits stays DMT_ALL, so "quiet" silences every type and "no-quiet"
    // unsilences every type.
    unsigned bits = DMT_ALL;
    // A value narrows bits to one type. An empty value ("quiet=") is not null, matches no type and
    // is refused.
    if (value && !message_type(value, &bits)) {
        direct_messages_error("DirectFB/Config '%s': Unknown message type '%s'!\n", name, value);
        return DR_INVARG;
    }
    if (quiet)
        quiet_update(bits, 0);
    else
        quiet_update(0, bits);
    return DR_OK;
}

// "log-udp=<host>:<port>"; the port follows the last colon, so an IPv6
// address may stand in brackets or bare ("::1:5000").
DirectResult set_log_udp(const char *value)
{
    if (!has_value(value)) {
        direct_messages_error("Direct/Config 'log-udp': No host and port specified!\n");
        return DR_INVARG;
    }
    // strrchr finds the last colon: "[::1]:5000" gives host "[::1]", and "::1:5000" gives host
    // "::1". Both have port 5000.
    const char *colon = std::strrchr(value, ':');
    long port = 0;
    // colon == value means an empty host (":5000"). The port must be 1..65535, so "host:0",
    // "host:" and "host" are refused.
    if (!colon || colon == value || !parse_number(colon + 1, 1, 65535, &port)) {
        direct_messages_error("Direct/Config 'log-udp': Could not parse value (format is <host>:<port>)!\n");
        return DR_INVARG;
    }
    std::string host(value, static_cast<size_t>(colon - value));
    // Brackets are stripped only around a non-empty host: "[::1]" becomes "::1", while "[]" stays
    // as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // On failure, log_to_udp reports the error and returns its code without installing anything,
    // so the log stays as it was.
    return log_to_udp(host.c_str(), static_cast<int>(port));
}

// ---------------------------------------------------------------------------
// Voodoo: the player this client is.

std::mutex g_player_mutex;
// Written by set_player_text and copied out by player_identity, both under g_player_mutex.
PlayerIdentity g_player;

// `field` points to one std::string member, so one function sets any of the four player texts.
DirectResult set_player_text(const char *name, const char *value, std::string PlayerIdentity::*field)
{
    if (!has_value(value))
        return missing_value("Voodoo", name);
    // The copy is made before locking. After the swap, `text` holds the old value, and it is
    // destroyed after the lock_guard (declared later) unlocks, so no allocation or free happens
    // under the lock.
    std::string text(value);
    std::lock_guard lock(g_player_mutex);
    (g_player.*field).swap(text);
    return DR_OK;
}

}  // namespace

// False for null or empty. Callers use this before reading a value's characters.
bool has_value(const char *value)
{
    return value && *value;
}

DirectResult missing_value(const char *prefix, const char *name)
{
    direct_messages_error("%s/Config '%s': No value specified!\n", prefix, name);
    return DR_INVARG;
}

DirectResult bad_value(const char *prefix, const char *name)
{
    direct_messages_error("%s/Config '%s': Could not parse value!\n", prefix, name);
    return DR_INVARG;
}

// `text` must not be null; it is read before any check.
bool parse_number(const char *text, long lo, long hi, long *out)
{
    if (!*text)
        return false;
    long v = 0;
    // Digits only, with no sign or whitespace. The loop stops at the first digit that takes v
    // above hi: with hi 65535, "65536" fails on its last digit.
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > hi)
            return false;
    }
    // The lower bound is checked only at the end, so "0" with lo 1 fails. *out is written only on
    // success.
    if (v < lo)
        return false;
    *out = v;
    return true;
}

DirectResult direct_set(const char *name, const char *value)
{
    // name[0] tells "quiet" (true) from "no-quiet" (false).
    if (std::strcmp(name, "quiet") == 0 || std::strcmp(name, "no-quiet") == 0)
        return set_quiet(name[0] == 'q', name, value);
    if (std::strcmp(name, "log-file") == 0) {
        if (!has_value(value)) {
            direct_messages_error("Direct/Config 'log-file': No file name specified!\n");
            return DR_INVARG;
        }
        // log_to_file appends to the file, and on failure leaves the log as it was.
        return log_to_file(value);
    }
    if (std::strcmp(name, "log-udp") == 0)
        return set_log_udp(value);
    if (std::strcmp(name, "fatal-level") == 0) {
        // The value is only checked, case-insensitively; nothing is stored, and DR_OK means
        // accepted.
        if (!one_of(value, {"none", "assert", "assume"})) {
            direct_messages_error(
                "Direct/Config 'fatal-level': Unknown level specified (use 'none', 'assert', 'assume')!\n");
            return DR_INVARG;
        }
        return DR_OK;
    }
    if (std::strcmp(name, "thread-scheduler") == 0) {
        if (!one_of(value, {"other", "fifo", "rr"})) {
            direct_messages_error(
                "Direct/Config 'thread-scheduler': Unknown scheduler specified (use 'other', 'fifo', 'rr')!\n");
            return DR_INVARG;
        }
        return DR_OK;
    }
    // Every other name goes to the table, and an unknown one returns DR_UNSUPPORTED.
    return check_option(kDirect, kDirectOptions, name, value);
}

DirectResult fusion_set(const char *name, const char *value)
{
    return check_option(kFusion, kFusionOptions, name, value);
}

DirectResult voodoo_set(const char *name, const char *value)
{
    // Missing or empty values are reported as "Voodoo/Config '<name>': No value specified!".
    if (std::strcmp(name, "player-name") == 0)
        return set_player_text(name, value, &PlayerIdentity::name);
    if (std::strcmp(name, "player-vendor") == 0)
        return set_player_text(name, value, &PlayerIdentity::vendor);
    if (std::strcmp(name, "player-model") == 0)
        return set_player_text(name, value, &PlayerIdentity::model);
    if (std::strcmp(name, "player-uuid") == 0)
        return set_player_text(name, value, &PlayerIdentity::uuid);
    return check_option(kVoodoo, kVoodooOptions, name, value);
}

bool is_directfb_core_option(const char *name)
{
    const std::string_view n(name);
    constexpr std::string_view kPalette = "layer-palette-";
    // The suffix must be non-empty and all digits: "layer-palette-0" is true, while
    // "layer-palette-x" is false. "layer-palette-" alone falls through to the list, which does not
    // contain it.
    if (n.size() > kPalette.size() && n.substr(0, kPalette.size()) == kPalette)
        return n.find_first_not_of("0123456789", kPalette.size()) == std::string_view::npos;
    for (std::string_view known : kDirectFBCoreNames)
        if (n == known)
            return true;
    return false;
}

PlayerIdentity player_identity()
{
    std::lock_guard lock(g_player_mutex);
    // Returns a copy made under the lock, so the caller holds no reference into shared state.
    return g_player;
}

void voodoo_reset_for_tests()
{
    std::lock_guard lock(g_player_mutex);
    g_player = PlayerIdentity{};
}

}  // namespace tvlink
