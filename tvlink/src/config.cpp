// config.cpp - reading the DirectFB and FusionDale configurations.
//
// Each side is read once per process: the first init reads its files, its
// environment variable and its command-line options; every later init
// changes nothing and returns what the first one did. A reading that failed
// stays failed: the options it applied before the failure are never used,
// since without the "remote" that failed a later init would look for any
// television on the LAN. Both sides share the options of the
// layers beneath them (options.h): the message configuration
// (direct_config->quiet) and the log among them.
#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "guard.h"
#include "log.h"
#include "options.h"

#ifndef TVLINK_SYSCONFDIR
#define TVLINK_SYSCONFDIR "/etc"
#endif

namespace tvlink {
namespace {

constexpr int kMaxIncludeDepth = 8;
constexpr size_t kFileLineSize = 400;  // DirectFB reads its files in lines of this size
constexpr size_t kCmdlineSize = 1024;

std::mutex g_sysconfdir_mutex;
std::string g_sysconfdir_override;
bool g_sysconfdir_overridden = false;

std::string sysconfdir()
{
    std::lock_guard lock(g_sysconfdir_mutex);
    return g_sysconfdir_overridden ? g_sysconfdir_override : std::string(TVLINK_SYSCONFDIR);
}

std::string home_file(const char *name)
{
    const char *home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    return std::string(home) + "/" + name;
}

// basename of argv[0] with a leading "lt-" (libtool wrapper) removed.
std::string program_name(const char *arg0)
{
    if (!arg0)
        return {};
    const char *slash = std::strrchr(arg0, '/');
    const char *base = slash ? slash + 1 : arg0;
    if (std::strncmp(base, "lt-", 3) == 0)
        base += 3;
    return base;
}

// "remote" alone: discovery (host ""). "remote=<host>[:<port>]": the text
// before the first colon is the host, the text after it the port.
DirectResult set_remote(const char *side, const char *value, RemoteTarget *remote)
{
    RemoteTarget parsed;
    parsed.configured = true;
    if (value) {
        const char *colon = std::strchr(value, ':');
        parsed.host.assign(value, colon ? static_cast<size_t>(colon - value) : std::strlen(value));
        long port = 0;
        if (colon && !parse_number(colon + 1, 0, 65535, &port)) {
            direct_messages_error("%s/Config 'remote': Could not parse value (format is <host>[:<port>])!\n", side);
            return DR_INVARG;
        }
        parsed.port = static_cast<int>(port);
    }
    *remote = std::move(parsed);
    return DR_OK;
}

// Splits "name[=value]" in place.
void split_option(char *option, const char **name, const char **value)
{
    char *eq = std::strchr(option, '=');
    if (eq)
        *eq = '\0';
    *name = option;
    *value = eq ? eq + 1 : nullptr;
}

char *trim(char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')
        ++s;
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return s;
}

// A file line "name = value" or "name", both trimmed; false for a blank line.
bool split_file_line(char *line, const char **name, const char **value)
{
    char *option = trim(line);
    if (!*option)
        return false;
    char *eq = std::strchr(option, '=');
    *value = nullptr;
    if (eq) {
        *eq = '\0';
        *value = trim(eq + 1);
    }
    *name = trim(option);
    return true;
}

// One side of the configuration: its names, its option setter and its state.
struct Side {
    Side(const char *prefix_, const char *where_, const char *help_arg_, const char *option_arg_,
         const char *usage_) noexcept
        : prefix(prefix_), where(where_), help_arg(help_arg_), option_arg(option_arg_), usage(usage_)
    {
    }
    const char *prefix;      // "DirectFB" / "FusionDale"
    const char *where;       // "DirectFB/Config": names the side in a failure line
    const char *help_arg;    // "--dfb-help"
    const char *option_arg;  // "--dfb:"
    const char *usage;
    std::mutex mutex;  // guards done, result and remote
    bool done = false;
    DirectResult result = DR_OK;  // of the first reading
    RemoteTarget remote;
};

const char kDirectFBUsage[] =
    "\n"
    " --dfb-help                      Output DirectFB usage information and exit\n"
    " --dfb:<option>[,<option>]...    Pass options to DirectFB (see below)\n"
    "\n"
    "DirectFB options:\n"
    "\n"
    "  remote=<host>[:<port>]         Set remote host and port to connect to\n"
    "  remote                         Find the remote host by broadcast discovery\n"
    "  include=<config file>          Read the options of another file at this place\n"
    "  player-name=<name>             Name of this client in discovery\n"
    "  player-vendor=<vendor>         Vendor of this client in discovery\n"
    "  player-model=<model>           Model of this client in discovery\n"
    "  player-uuid=<text>             Uuid of this client in discovery (up to 15 characters)\n"
    "  [no-]quiet                     Do not print any messages (or print all of them)\n"
    "  [no-]quiet=<type>              Do not print messages of this type (or print them):\n"
    "                                 info, warning, error, once, unimplemented\n"
    "  log-file=<name>                Write all messages to the specified file\n"
    "  log-udp=<host>:<port>          Send all messages via UDP to the specified host and port\n"
    "\n";

const char kFusionDaleUsage[] =
    "\n"
    " --fd-help                       Output FusionDale usage information and exit\n"
    " --fd:<option>[,<option>]...     Pass options to FusionDale (see below)\n"
    "\n"
    "FusionDale options:\n"
    "\n"
    "  remote=<host>[:<port>]         Set remote host and port to connect to\n"
    "  remote                         Find the remote host by broadcast discovery\n"
    "  session=<num>                  Select the multi app world which is joined (starting with 0)\n"
    "  [no-]banner                    Show FusionDale banner on startup\n"
    "  [no-]quiet                     Do not print any messages (or print all of them)\n"
    "  [no-]quiet=<type>              Do not print messages of this type (or print them):\n"
    "                                 info, warning, error, once, unimplemented\n"
    "  log-file=<name>                Write all messages to the specified file\n"
    "  log-udp=<host>:<port>          Send all messages via UDP to the specified host and port\n"
    "\n";

Side g_dfb{"DirectFB", "DirectFB/Config", "--dfb-help", "--dfb:", kDirectFBUsage};
Side g_fd{"FusionDale", "FusionDale/Config", "--fd-help", "--fd:", kFusionDaleUsage};

[[noreturn]] void print_usage_and_exit(const Side &side)
{
    std::fputs(side.usage, stderr);
    std::fflush(stderr);
    std::exit(1);
}

DirectResult dfb_read_file(const std::string &path, int depth);

// "session=<num>": a number; there is no multi-application world to join
// remotely, so nothing is kept.
DirectResult check_session(const char *prefix, const char *value)
{
    long session = 0;
    if (!has_value(value))
        return missing_value(prefix, "session");
    if (!parse_number(value, 0, 0x7FFFFFFF, &session))
        return bad_value(prefix, "session");
    return DR_OK;
}

// The banner would be shown by a local core; a remote client has none.
bool is_banner_option(const char *name, const char *value)
{
    return (std::strcmp(name, "banner") == 0 || std::strcmp(name, "no-banner") == 0) && !value;
}

// DirectFB's own names; DR_UNSUPPORTED when the name is not one of them.
DirectResult dfb_own_set(const char *name, const char *value, int depth)
{
    if (std::strcmp(name, "remote") == 0)
        return set_remote("DirectFB", value, &g_dfb.remote);
    if (std::strcmp(name, "include") == 0) {
        if (!has_value(value)) {
            direct_messages_error("DirectFB/Config 'include': No include file specified!\n");
            return DR_INVARG;
        }
        if (depth >= kMaxIncludeDepth) {
            direct_messages_error("DirectFB/Config 'include': Too many nested includes at '%s'!\n", value);
            return DR_LIMITEXCEEDED;
        }
        return dfb_read_file(value, depth + 1);
    }
    if (std::strcmp(name, "session") == 0)
        return check_session("DirectFB", value);
    if (is_banner_option(name, value) || is_directfb_core_option(name))
        return DR_OK;
    return DR_UNSUPPORTED;
}

// FusionDale's own names; DR_UNSUPPORTED when the name is not one of them.
DirectResult fd_own_set(const char *name, const char *value)
{
    if (std::strcmp(name, "remote") == 0)
        return set_remote("FusionDale", value, &g_fd.remote);
    if (std::strcmp(name, "session") == 0)
        return check_session("FusionDale", value);
    if (std::strcmp(name, "coma-shmpool-size") == 0) {
        // The pool of a local Coma; the television keeps its own.
        long kib = 0;
        if (!has_value(value))
            return missing_value("FusionDale", name);
        if (!parse_number(value, 0, 0x7FFFFFFF, &kib))
            return bad_value("FusionDale", name);
        return DR_OK;
    }
    if (is_banner_option(name, value))
        return DR_OK;
    // The policy of a serving proxy and the local world's role: nothing to apply.
    if (std::strcmp(name, "force-slave") == 0 || std::strcmp(name, "no-force-slave") == 0 ||
        std::strcmp(name, "coma-allow") == 0 || std::strcmp(name, "coma-deny") == 0)
        return DR_OK;
    return DR_UNSUPPORTED;
}

// DirectFB's setter: its own names, then Voodoo's, Fusion's and Direct's.
// DR_UNSUPPORTED only for a name none of them knows.
DirectResult dfb_set(const char *name, const char *value, int depth)
{
    DirectResult ret = dfb_own_set(name, value, depth);
    if (ret == DR_UNSUPPORTED)
        ret = voodoo_set(name, value);
    if (ret == DR_UNSUPPORTED)
        ret = fusion_set(name, value);
    if (ret == DR_UNSUPPORTED)
        ret = direct_set(name, value);
    return ret;
}

// FusionDale's setter: its own names, then Fusion's and Direct's.
DirectResult fd_set(const char *name, const char *value)
{
    DirectResult ret = fd_own_set(name, value);
    if (ret == DR_UNSUPPORTED)
        ret = fusion_set(name, value);
    if (ret == DR_UNSUPPORTED)
        ret = direct_set(name, value);
    return ret;
}

DirectResult side_set(Side &side, const char *name, const char *value)
{
    return &side == &g_dfb ? dfb_set(name, value, 0) : fd_set(name, value);
}

// "name[=value],name[=value]..." from the environment or a "--x:" argument.
// "help" prints the usage and ends the process; an unknown option is reported
// and skipped; any other failure ends the parsing with its code. An
// allocation that fails is such a failure (DR_NOLOCALMEMORY), so that the
// caller can still put its argument vector in order.
DirectResult parse_args(Side &side, const char *args) noexcept
{
    return guarded(side.where, [&] {
        std::string buf(args);
        char *rest = buf.data();
        while (rest) {
            char *option = rest;
            char *comma = std::strchr(option, ',');
            if (comma) {
                *comma = '\0';
                rest = comma + 1;
            } else {
                rest = nullptr;
            }
            if (!*option)
                continue;
            const char *name;
            const char *value;
            split_option(option, &name, &value);
            if (std::strcmp(name, "help") == 0)
                print_usage_and_exit(side);
            DirectResult ret = side_set(side, name, value);
            if (ret == DR_UNSUPPORTED)
                direct_messages_error("%s/Config: Unknown option '%s'!\n", side.prefix, name);
            else if (ret != DR_OK)
                return ret;
        }
        return DR_OK;
    });
}

// Closes its file when the reading ends, however it ends.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// DirectFB's files: a '#' starts a comment anywhere on a line; an unknown
// option is reported and reading goes on; any other failure ends the reading
// of the file with its code. DR_IO when the file cannot be opened.
DirectResult dfb_read_file(const std::string &path, int depth)
{
    File f(std::fopen(path.c_str(), "r"));
    if (!f)
        return DR_IO;
    char line[kFileLineSize];
    while (std::fgets(line, sizeof line, f.get())) {
        if (char *hash = std::strchr(line, '#'))
            *hash = '\0';
        const char *name;
        const char *value;
        if (!split_file_line(line, &name, &value))
            continue;
        const DirectResult ret = dfb_set(name, value, depth);
        if (ret == DR_UNSUPPORTED)
            direct_messages_error(
                "DirectFB/Config: *********** In config file `%s': Invalid option `%s'! ***********\n", path.c_str(),
                name);
        else if (ret != DR_OK)
            return ret;
    }
    return DR_OK;
}

// FusionDale's files: lines starting with '#' are comments; a bad option is
// reported and ends the reading with its code. DR_OK for a missing file.
DirectResult fd_read_file(const std::string &path)
{
    File f(std::fopen(path.c_str(), "r"));
    if (!f)
        return DR_OK;
    log_info("FusionDale/Config: Parsing config file '%s'.\n", path.c_str());
    char line[kFileLineSize];
    while (std::fgets(line, sizeof line, f.get())) {
        if (line[0] == '#')
            continue;
        const char *name;
        const char *value;
        if (!split_file_line(line, &name, &value))
            continue;
        const DirectResult ret = fd_set(name, value);
        if (ret != DR_OK) {
            direct_messages_error("FusionDale/Config: In config file `%s': Invalid option `%s'!\n", path.c_str(), name);
            return ret;
        }
    }
    return DR_OK;
}

// A DirectFB file that ends early, or is missing, does not end the init.
DirectResult read_file(Side &side, const std::string &path)
{
    if (&side == &g_dfb) {
        dfb_read_file(path, 0);
        return DR_OK;
    }
    return fd_read_file(path);
}

// The system-wide and the user's file, then their per-program variants.
DirectResult read_files(Side &side, const char *base, const std::string &prog)
{
    const std::string etc = sysconfdir() + "/" + base;
    const std::string dot = std::string(".") + base;
    std::vector<std::string> paths{etc, home_file(dot.c_str())};
    if (!prog.empty()) {
        paths.push_back(etc + "." + prog);
        paths.push_back(home_file((dot + "." + prog).c_str()));
    }
    for (const std::string &path : paths) {
        if (path.empty())
            continue;
        DirectResult ret = read_file(side, path);
        if (ret != DR_OK)
            return ret;
    }
    return DR_OK;
}

DirectResult read_environment(Side &side, const char *variable)
{
    const char *args = std::getenv(variable);
    return args ? parse_args(side, args) : DR_OK;
}

// One command-line argument: "--x-help" ends the process, "--x:<options>" is
// applied. *consumed tells whether the argument was an option of this side.
DirectResult apply_argument(Side &side, const char *arg, bool *consumed)
{
    *consumed = false;
    if (std::strcmp(arg, side.help_arg) == 0)
        print_usage_and_exit(side);
    size_t n = std::strlen(side.option_arg);
    if (std::strncmp(arg, side.option_arg, n) != 0)
        return DR_OK;
    *consumed = true;
    return parse_args(side, arg + n);
}

// Applies the side's arguments of argv[1..*argc) and removes them by moving
// the later entries forward; the slots freed at the end are set to NULL.
DirectResult apply_arguments(Side &side, int *argc, char **argv)
{
    if (*argc < 1)
        return DR_OK;
    int kept = 1;
    DirectResult ret = DR_OK;
    int i = 1;
    for (; i < *argc; ++i) {
        if (!argv[i]) {
            argv[kept++] = argv[i];
            continue;
        }
        bool consumed = false;
        ret = apply_argument(side, argv[i], &consumed);
        if (!consumed)
            argv[kept++] = argv[i];
        if (ret != DR_OK) {
            ++i;
            break;
        }
    }
    for (; i < *argc; ++i)
        argv[kept++] = argv[i];
    for (int j = kept; j < *argc; ++j)
        argv[j] = nullptr;
    *argc = kept;
    return ret;
}

// The process's own command line: NUL-separated strings, at most 1023 bytes.
std::vector<std::string> read_own_cmdline()
{
    std::vector<std::string> args;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return args;
    char buf[kCmdlineSize];
    size_t len = 0;
    while (len < sizeof buf - 1) {
        ssize_t n = ::read(fd, buf + len, sizeof buf - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    ::close(fd);
    buf[len] = '\0';
    for (size_t pos = 0; pos < len;) {
        size_t n = std::strlen(buf + pos);
        args.emplace_back(buf + pos, n);
        pos += n + 1;
    }
    return args;
}

DirectResult dfb_read(int *argc, char *(*argv[]))
{
    const bool have_args = argc && argv;
    std::vector<std::string> cmdline;
    std::string prog;
    if (have_args) {
        if (*argc > 0 && *argv)
            prog = program_name((*argv)[0]);
    } else {
        cmdline = read_own_cmdline();
        if (!cmdline.empty()) {
            const char *slash = std::strrchr(cmdline[0].c_str(), '/');
            const char *base = slash ? slash + 1 : cmdline[0].c_str();
            std::fprintf(stderr, "commandline read: %s\n", base);
            prog = program_name(base);
        }
    }

    DirectResult ret = read_files(g_dfb, "directfbrc", prog);
    if (ret == DR_OK)
        ret = read_environment(g_dfb, "DFBARGS");
    if (ret != DR_OK)
        return ret;

    if (have_args) {
        if (*argv)
            return apply_arguments(g_dfb, argc, *argv);
        return DR_OK;
    }
    for (size_t i = 1; i < cmdline.size(); ++i) {
        std::fprintf(stderr, "commandline read: %s\n", cmdline[i].c_str());
        bool consumed = false;
        ret = apply_argument(g_dfb, cmdline[i].c_str(), &consumed);
        if (ret != DR_OK)
            return ret;
    }
    return DR_OK;
}

DirectResult fd_read(int *argc, char *(*argv[]))
{
    const bool have_args = argc && argv && *argv && *argc > 0;
    const std::string prog = have_args ? program_name((*argv)[0]) : std::string();
    DirectResult ret = read_files(g_fd, "fusiondalerc", prog);
    if (ret == DR_OK)
        ret = read_environment(g_fd, "FDARGS");
    if (ret == DR_OK && have_args)
        ret = apply_arguments(g_fd, argc, *argv);
    return ret;
}

// The first call reads; an allocation that fails ends the reading like a bad
// option does. A later call reads nothing and returns the first call's
// result; after a failure it says so in one line.
DirectResult init_once(Side &side, DirectResult (*read)(int *, char *(*[])), int *argc, char *(*argv[])) noexcept
{
    return guarded(side.where, [&] {
        std::lock_guard lock(side.mutex);
        if (side.done) {
            if (side.result != DR_OK)
                direct_messages_error("%s: The configuration could not be read: %s\n", side.where,
                                      DirectResultString(side.result));
            return side.result;
        }
        side.done = true;
        side.result = guarded(side.where, [&] { return read(argc, argv); });
        return side.result;
    });
}

RemoteTarget remote_of(Side &side)
{
    std::lock_guard lock(side.mutex);
    return side.remote;
}

void reset(Side &side)
{
    std::lock_guard lock(side.mutex);
    side.done = false;
    side.result = DR_OK;
    side.remote = RemoteTarget{};
}

}  // namespace

DirectResult dfb_config_init(int *argc, char *(*argv[]))
{
    return init_once(g_dfb, dfb_read, argc, argv);
}

RemoteTarget dfb_remote()
{
    return remote_of(g_dfb);
}

DirectResult fd_config_init(int *argc, char *(*argv[]))
{
    return init_once(g_fd, fd_read, argc, argv);
}

RemoteTarget fd_remote()
{
    return remote_of(g_fd);
}

void config_reset_for_tests()
{
    reset(g_dfb);
    reset(g_fd);
    voodoo_reset_for_tests();
    log_reset_for_tests();
    __atomic_store_n(&direct_config->quiet, DMT_NONE, __ATOMIC_RELAXED);
}

void config_set_sysconfdir_for_tests(const char *dir)
{
    std::lock_guard lock(g_sysconfdir_mutex);
    g_sysconfdir_overridden = dir != nullptr;
    g_sysconfdir_override = dir ? dir : "";
}

}  // namespace tvlink
