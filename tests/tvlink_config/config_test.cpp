// Configuration of both sides: files, environment and command-line options,
// their order, the options we know, read-once and the messages they print.
#include "config_env.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Copied by run_self into the child's environment.
extern char **environ;

namespace {

using tvlink::RemoteTarget;

enum class Which { DirectFB, FusionDale };

struct File {
    const char *path;  // relative to the test's root folder
    const char *text;
};

// The defaults, DR_OK with no remote configured, empty host, port 0 and no quiet types, are what
// `{}` in a case expects.
struct Expect {
    DirectResult result = DR_OK;
    bool configured = false;
    const char *host = "";
    int port = 0;
    unsigned quiet = 0;
};

struct Case {
    const char *name;
    Which which;
    std::vector<File> files;
    const char *env;                // DFBARGS / FDARGS, nullptr = unset
    std::vector<std::string> argv;  // empty = no arguments (NULL count and vector)
    Expect expect;
    // Compared with Args::left(), the arguments left after the init.
    std::vector<std::string> argv_after = {};  // only checked when argv is given
    std::vector<std::string> log = {};         // lines expected on stderr; "{root}" is the root folder
    std::vector<std::string> not_log = {};     // texts that must not appear
};

std::string replace_root(std::string s, const std::string &root) {
    const std::string key = "{root}";
    for (size_t pos; (pos = s.find(key)) != std::string::npos;)
        s.replace(pos, key.size(), root);
    return s;
}

const std::vector<Case> &cases() {
    // Within each side, later sources override earlier ones: the system file, the home file, the
    // program's system file, the program's home file, then the environment variable, then the
    // "--dfb:" or "--fd:" arguments, which are removed. The program name is the base name without
    // "lt-", so "/usr/bin/lt-prog" reads the ".prog" files. quiet and no-quiet accumulate: in
    // dfb_args_override_env_and_are_removed, quiet=warning, then no-quiet=warning, then quiet=info
    // leave only DMT_INFO. A bad value in a directfbrc ends only that file, while an invalid
    // option in a fusiondalerc fails the init and stops all reading.
    static const std::vector<Case> all = {
        // --- DirectFB: sources and their order
        {"dfb_nothing", Which::DirectFB, {}, nullptr, {"prog"}, {}, {"prog"}, {}, {"(!)", "(*)"}},
        {"dfb_system_file", Which::DirectFB, {{"etc/directfbrc", "remote=tv1\n"}}, nullptr, {"prog"},
         {DR_OK, true, "tv1", 0}, {"prog"}},
        {"dfb_home_overrides_system", Which::DirectFB,
         {{"etc/directfbrc", "remote=a:1\n"}, {"home/.directfbrc", "remote=b:2\n"}}, nullptr, {"prog"},
         {DR_OK, true, "b", 2}, {"prog"}},
        {"dfb_program_files_last", Which::DirectFB,
         {{"etc/directfbrc", "remote=a\n"},
          {"home/.directfbrc", "remote=b\nquiet=info\n"},
          {"etc/directfbrc.prog", "remote=c\nquiet=once\n"},
          {"home/.directfbrc.prog", "remote=d:4\n"}},
         nullptr, {"/usr/bin/lt-prog"}, {DR_OK, true, "d", 4, DMT_INFO | DMT_ONCE}, {"/usr/bin/lt-prog"}},
        {"dfb_other_program_files_ignored", Which::DirectFB,
         {{"etc/directfbrc.other", "remote=x\n"}, {"home/.directfbrc.other", "remote=y\n"}}, nullptr, {"prog"},
         {}, {"prog"}},
        {"dfb_env_overrides_files", Which::DirectFB, {{"home/.directfbrc.prog", "remote=file\n"}},
         "remote=127.0.0.1:5000", {"prog"}, {DR_OK, true, "127.0.0.1", 5000}, {"prog"}},
        {"dfb_args_override_env_and_are_removed", Which::DirectFB, {}, "remote=env:1",
         {"prog", "a", "--dfb:remote=127.0.0.1:7,quiet=warning", "b", "--dfb:no-quiet=warning,quiet=info"},
         {DR_OK, true, "127.0.0.1", 7, DMT_INFO}, {"prog", "a", "b"}},
        {"dfb_fd_args_left_alone", Which::DirectFB, {}, nullptr, {"prog", "--fd:remote=h"}, {},
         {"prog", "--fd:remote=h"}},
        // --- DirectFB: remote
        {"dfb_remote_without_port", Which::DirectFB, {}, "remote=tv", {"prog"}, {DR_OK, true, "tv", 0}, {"prog"}},
        {"dfb_remote_port_zero", Which::DirectFB, {}, "remote=tv:0", {"prog"}, {DR_OK, true, "tv", 0}, {"prog"}},
        {"dfb_remote_alone_is_discovery", Which::DirectFB, {}, "remote", {"prog"}, {DR_OK, true, "", 0}, {"prog"}},
        {"dfb_remote_empty_value_is_discovery", Which::DirectFB, {{"etc/directfbrc", "remote = \n"}}, nullptr,
         {"prog"}, {DR_OK, true, "", 0}, {"prog"}},
        {"dfb_remote_bad_port", Which::DirectFB, {}, "remote=tv:x23,quiet=info", {"prog"}, {DR_INVARG},
         {"prog"},
         {"(!) DirectFB/Config 'remote': Could not parse value (format is <host>[:<port>])!\n"}},
        {"dfb_remote_port_out_of_range", Which::DirectFB, {}, "remote=tv:65536", {"prog"}, {DR_INVARG}, {"prog"},
         {"(!) DirectFB/Config 'remote': Could not parse value (format is <host>[:<port>])!\n"}},
        {"dfb_remote_bad_port_in_args", Which::DirectFB, {}, nullptr, {"prog", "--dfb:remote=tv:", "x"},
         {DR_INVARG}, {"prog", "x"}},
        // --- DirectFB: files
        {"dfb_file_comments_and_blanks", Which::DirectFB,
         {{"etc/directfbrc", "# remote=no\n\n   \nremote = tv5 # the set\n  quiet=error  # no errors\n"}},
         nullptr, {"prog"}, {DR_OK, true, "tv5", 0, DMT_ERROR}, {"prog"}},
        {"dfb_file_unknown_option_continues", Which::DirectFB,
         {{"home/.directfbrc", "bogus=1\nremote=after\n"}}, nullptr, {"prog"}, {DR_OK, true, "after", 0},
         {"prog"},
         {"(!) DirectFB/Config: *********** In config file `{root}/home/.directfbrc': Invalid option `bogus'! "
          "***********\n"}},
        {"dfb_file_bad_value_ends_that_file", Which::DirectFB,
         {{"etc/directfbrc", "remote=first\nquiet=loud\nremote=skipped\n"}, {"home/.directfbrc", "quiet=info\n"}},
         nullptr, {"prog"}, {DR_OK, true, "first", 0, DMT_INFO}, {"prog"},
         {"(!) DirectFB/Config 'quiet': Unknown message type 'loud'!\n"}, {"Invalid option"}},
        {"dfb_file_missing_include_ends_that_file", Which::DirectFB,
         {{"etc/directfbrc", "remote=first\ninclude={root}/missing\nremote=skipped\n"}}, nullptr, {"prog"},
         {DR_OK, true, "first", 0}, {"prog"}},
        {"dfb_include", Which::DirectFB,
         {{"home/.directfbrc", "include={root}/inc\nquiet=info\n"}, {"inc", "remote=inc:3\nquiet=warning\n"}},
         nullptr, {"prog"}, {DR_OK, true, "inc", 3, DMT_INFO | DMT_WARNING}, {"prog"}},
        {"dfb_include_loop_is_bounded", Which::DirectFB, {{"home/.directfbrc", "include={root}/home/.directfbrc\n"}},
         nullptr, {"prog"}, {}, {"prog"}, {"(!) DirectFB/Config 'include': Too many nested includes"}},
        {"dfb_include_in_env", Which::DirectFB, {{"inc", "remote=viaenv\n"}}, "include={root}/inc", {"prog"},
         {DR_OK, true, "viaenv", 0}, {"prog"}},
        // --- DirectFB: unknown options and quiet
        {"dfb_env_unknown_option_continues", Which::DirectFB, {}, "bogus,remote=h", {"prog"},
         {DR_OK, true, "h", 0}, {"prog"}, {"(!) DirectFB/Config: Unknown option 'bogus'!\n"}},
        {"dfb_args_unknown_option_continues", Which::DirectFB, {}, nullptr, {"prog", "--dfb:bogus=1,remote=h"},
         {DR_OK, true, "h", 0}, {"prog"}, {"(!) DirectFB/Config: Unknown option 'bogus'!\n"}},
        {"dfb_quiet_error_silences_config_errors", Which::DirectFB, {}, "quiet=error,bogus", {"prog"},
         {DR_OK, false, "", 0, DMT_ERROR}, {"prog"}, {}, {"Unknown option"}},
        {"dfb_quiet_all", Which::DirectFB, {}, "quiet", {"prog"}, {DR_OK, false, "", 0, DMT_ALL}, {"prog"}},
        {"dfb_quiet_then_no_quiet_one", Which::DirectFB, {}, "quiet,no-quiet=error", {"prog"},
         {DR_OK, false, "", 0, DMT_ALL & ~DMT_ERROR}, {"prog"}},
        {"dfb_quiet_cumulative", Which::DirectFB, {}, "quiet=warning,quiet=once,quiet=unimplemented", {"prog"},
         {DR_OK, false, "", 0, DMT_WARNING | DMT_ONCE | DMT_UNIMPLEMENTED}, {"prog"}},
        {"dfb_no_quiet_clears_all", Which::DirectFB, {{"etc/directfbrc", "quiet\n"}}, "no-quiet", {"prog"}, {},
         {"prog"}},
        {"dfb_quiet_unknown_type", Which::DirectFB, {}, "quiet=banner", {"prog"}, {DR_INVARG}, {"prog"},
         {"(!) DirectFB/Config 'quiet': Unknown message type 'banner'!\n"}},
        {"dfb_no_quiet_unknown_type", Which::DirectFB, {}, "no-quiet=all", {"prog"}, {DR_INVARG}, {"prog"},
         {"(!) DirectFB/Config 'no-quiet': Unknown message type 'all'!\n"}},
        {"dfb_takes_no_fusiondale_options", Which::DirectFB, {}, "coma-shmpool-size=1024,coma-allow", {"prog"}, {},
         {"prog"},
         {"(!) DirectFB/Config: Unknown option 'coma-shmpool-size'!\n",
          "(!) DirectFB/Config: Unknown option 'coma-allow'!\n"}},
        // --- DirectFB: what files and options written for a local DirectFB carry
        {"dfb_real_world_directfbrc", Which::DirectFB,
         {{"etc/directfbrc",
           "# Living room set-top box\n"
           "system=fbdev\nfbdev=/dev/fb0\nmode=1280x720\ndepth=32\npixelformat=ARGB\n"
           "no-cursor\nbg-color=FF000000\nwm=default\nlayer-palette-0=00000000\nvt-switching\n"
           "linux-input-devices=/dev/input/event0\nsession=1\nno-banner\n"
           "debug\nno-sighandler\ndont-catch=11,13\nthread-priority-scale=50\nfatal-level=ASSERT\n"
           "tmpfs=/dev/shm\nforce-slave\nshmfile-group=video\n"
           "proxy-memory-max=1024\nserver-fork\n"
           "remote=127.0.0.1:2400\n"}},
         nullptr, {"prog"}, {DR_OK, true, "127.0.0.1", 2400}, {"prog"}, {}, {"(!)"}},
        {"dfb_real_world_args", Which::DirectFB, {}, "system=x11,no-vt",
         {"prog", "--dfb:mode=800x600,depth=16,force-windowed,no-debug,no-force-slave,remote=127.0.0.1:9", "file"},
         {DR_OK, true, "127.0.0.1", 9}, {"prog", "file"}, {}, {"(!)"}},
        {"dfb_layer_palette_takes_a_number", Which::DirectFB, {}, "layer-palette-12=0,layer-palette-x,layer-palette-",
         {"prog"}, {}, {"prog"},
         {"(!) DirectFB/Config: Unknown option 'layer-palette-x'!\n",
          "(!) DirectFB/Config: Unknown option 'layer-palette-'!\n"},
         {"'layer-palette-12'"}},

        // --- FusionDale: sources and their order
        {"fd_nothing", Which::FusionDale, {}, nullptr, {"prog"}, {}, {"prog"}, {}, {"(!)", "(*)"}},
        {"fd_files_in_order", Which::FusionDale,
         {{"etc/fusiondalerc", "remote=a\n"},
          {"home/.fusiondalerc", "remote=b\n"},
          {"etc/fusiondalerc.prog", "remote=c\n"},
          {"home/.fusiondalerc.prog", "remote=d:4444\n"}},
         nullptr, {"/opt/lt-prog"}, {DR_OK, true, "d", 4444}, {"/opt/lt-prog"},
         {"(*) FusionDale/Config: Parsing config file '{root}/etc/fusiondalerc'.\n",
          "(*) FusionDale/Config: Parsing config file '{root}/home/.fusiondalerc'.\n",
          "(*) FusionDale/Config: Parsing config file '{root}/etc/fusiondalerc.prog'.\n",
          "(*) FusionDale/Config: Parsing config file '{root}/home/.fusiondalerc.prog'.\n"}},
        {"fd_quiet_info_in_first_file_silences_later_notes", Which::FusionDale,
         {{"etc/fusiondalerc", "quiet=info\n"}, {"home/.fusiondalerc", "remote=b\n"}}, nullptr, {"prog"},
         {DR_OK, true, "b", 0, DMT_INFO}, {"prog"}, {"Parsing config file '{root}/etc/fusiondalerc'"},
         {"home/.fusiondalerc"}},
        {"fd_env_overrides_files", Which::FusionDale, {{"home/.fusiondalerc", "remote=file\n"}},
         "remote=127.0.0.1:5001", {"prog"}, {DR_OK, true, "127.0.0.1", 5001}, {"prog"}},
        {"fd_args_override_env_and_move_forward", Which::FusionDale, {}, "remote=env",
         {"prog", "--fd:remote=127.0.0.1:6,quiet=info", "x", "--fd:session=3", "y"},
         {DR_OK, true, "127.0.0.1", 6, DMT_INFO}, {"prog", "x", "y"}},
        {"fd_dfb_args_left_alone", Which::FusionDale, {}, nullptr, {"prog", "--dfb:remote=h", "z"}, {},
         {"prog", "--dfb:remote=h", "z"}},
        {"fd_no_arguments_reads_general_files_and_env", Which::FusionDale,
         {{"etc/fusiondalerc", "quiet=warning\n"}, {"home/.fusiondalerc", "remote=gen\n"}}, "quiet=once", {},
         {DR_OK, true, "gen", 0, DMT_WARNING | DMT_ONCE}},
        // --- FusionDale: remote (host and port both work)
        {"fd_remote_host_and_port", Which::FusionDale, {{"etc/fusiondalerc", "remote=tv:2400\n"}}, nullptr,
         {"prog"}, {DR_OK, true, "tv", 2400}, {"prog"}},
        {"fd_remote_host_only", Which::FusionDale, {}, "remote=tv", {"prog"}, {DR_OK, true, "tv", 0}, {"prog"}},
        {"fd_remote_alone_is_discovery", Which::FusionDale, {}, nullptr, {"prog", "--fd:remote"},
         {DR_OK, true, "", 0}, {"prog"}},
        {"fd_remote_bad_port", Which::FusionDale, {}, "remote=tv:abc", {"prog"}, {DR_INVARG}, {"prog"},
         {"(!) FusionDale/Config 'remote': Could not parse value (format is <host>[:<port>])!\n"}},
        // --- FusionDale: files
        {"fd_file_comment_only_at_line_start", Which::FusionDale,
         {{"etc/fusiondalerc", "# remote=no\n\nremote = tv7 \n"}}, nullptr, {"prog"}, {DR_OK, true, "tv7", 0},
         {"prog"}},
        {"fd_file_unknown_option_fails_and_stops", Which::FusionDale,
         {{"etc/fusiondalerc", "remote=first\nbogus\nremote=second\n"}, {"home/.fusiondalerc", "remote=third\n"}},
         "remote=env", {"prog", "--fd:remote=arg"}, {DR_UNSUPPORTED, true, "first", 0}, {"prog", "--fd:remote=arg"},
         {"(!) FusionDale/Config: In config file `{root}/etc/fusiondalerc': Invalid option `bogus'!\n"},
         {"home/.fusiondalerc"}},
        {"fd_file_bad_value_fails", Which::FusionDale, {{"home/.fusiondalerc", "session=many\n"}}, nullptr,
         {"prog"}, {DR_INVARG}, {"prog"},
         {"(!) FusionDale/Config 'session': Could not parse value!\n",
          "(!) FusionDale/Config: In config file `{root}/home/.fusiondalerc': Invalid option `session'!\n"}},
        {"fd_file_hash_inside_line_is_text", Which::FusionDale, {{"etc/fusiondalerc", "quiet=info # x\n"}},
         nullptr, {"prog"}, {DR_INVARG}, {"prog"},
         {"(!) DirectFB/Config 'quiet': Unknown message type 'info # x'!\n"}},
        // --- FusionDale: options
        {"fd_env_unknown_option_continues", Which::FusionDale, {}, "bogus,remote=h", {"prog"},
         {DR_OK, true, "h", 0}, {"prog"}, {"(!) FusionDale/Config: Unknown option 'bogus'!\n"}},
        {"fd_known_options", Which::FusionDale, {}, "session=2,no-banner,banner,quiet,no-quiet=error", {"prog"},
         {DR_OK, false, "", 0, DMT_ALL & ~DMT_ERROR}, {"prog"}},
        {"fd_takes_no_include", Which::FusionDale, {{"inc", "remote=x\n"}}, "include={root}/inc", {"prog"}, {},
         {"prog"}, {"(!) FusionDale/Config: Unknown option 'include'!\n"}},
        // --- FusionDale: what files and options written for a local FusionDale carry
        {"fd_real_world_fusiondalerc", Which::FusionDale,
         {{"home/.fusiondalerc", "coma-allow\nforce-slave\ncoma-shmpool-size=1024\nremote=127.0.0.1:2401\n"}},
         nullptr, {"prog"}, {DR_OK, true, "127.0.0.1", 2401}, {"prog"}, {}, {"(!)"}},
        {"fd_lower_layers", Which::FusionDale, {},
         "debug,no-debug,tmpfs=/dev/shm,no-force-slave,secure-fusion,coma-deny=IPC_plfapisrc,thread-priority=-5",
         {"prog", "--fd:no-sighandler,madv-remove,no-banner,remote=h"}, {DR_OK, true, "h", 0}, {"prog"}, {}, {"(!)"}},
        {"fd_takes_no_voodoo_or_core_options", Which::FusionDale, {}, "player-name=x,system=fbdev,remote=h", {"prog"},
         {DR_OK, true, "h", 0}, {"prog"},
         {"(!) FusionDale/Config: Unknown option 'player-name'!\n", "(!) FusionDale/Config: Unknown option 'system'!\n"}},
        {"fd_file_voodoo_option_fails", Which::FusionDale, {{"home/.fusiondalerc", "player-name=x\nremote=late\n"}},
         nullptr, {"prog"}, {DR_UNSUPPORTED}, {"prog"},
         {"(!) FusionDale/Config: In config file `{root}/home/.fusiondalerc': Invalid option `player-name'!\n"}},
        {"fd_args_error_stops", Which::FusionDale, {}, nullptr, {"prog", "--fd:quiet=x", "--fd:remote=h"},
         {DR_INVARG}, {"prog", "--fd:remote=h"}},
    };
    // Static, so ValuesIn and the test bodies refer to one vector built once.
    return all;
}

class ConfigTable : public ConfigEnv, public ::testing::WithParamInterface<Case> {};

// Writes the case's files, sets its variable, runs one init with stderr captured, then checks the
// result, the remote, quiet, the arguments left and the log.
TEST_P(ConfigTable, SourcesAndOptions) {
    const Case &c = GetParam();
    const std::string root = root_.string();
    for (const File &f : c.files)
        write(root_ / f.path, replace_root(f.text, root));
    const char *var = c.which == Which::DirectFB ? "DFBARGS" : "FDARGS";
    if (c.env)
        setenv(var, replace_root(c.env, root).c_str(), 1);

    auto init = c.which == Which::DirectFB ? tvlink::dfb_config_init : tvlink::fd_config_init;
    std::optional<Args> args;
    testing::internal::CaptureStderr();
    DirectResult result;
    // An empty argv means null count and vector. This is only allowed for FusionDale here, because
    // a DirectFB init without arguments reads the process's own command line, which the
    // ConfigCommandLine tests cover in a child process.
    if (c.argv.empty()) {
        // Without arguments only the FusionDale side is tested here; the
        // DirectFB side then reads the process's command line (see below).
        ASSERT_EQ(c.which, Which::FusionDale);
        result = init(nullptr, nullptr);
    } else {
        args.emplace(c.argv);
        result = init(&args->argc, &args->argv);
    }
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, c.expect.result);
    // The remote and quiet are only defined when the init succeeded, so a failing case checks just
    // its result, arguments and log.
    if (c.expect.result == DR_OK) {
        RemoteTarget remote = c.which == Which::DirectFB ? tvlink::dfb_remote() : tvlink::fd_remote();
        EXPECT_EQ(remote.configured, c.expect.configured);
        EXPECT_EQ(remote.host, c.expect.host);
        EXPECT_EQ(remote.port, c.expect.port);
        // quiet lives in the one direct_config that both sides share.
        EXPECT_EQ(static_cast<unsigned>(direct_config->quiet), c.expect.quiet);
    }
    if (args) {
        EXPECT_EQ(args->left(), c.argv_after);
        // Slots from the new argc up to the original size must be null, so removed arguments leave
        // no stale pointers behind.
        for (size_t i = static_cast<size_t>(args->argc); i <= c.argv.size(); ++i)
            EXPECT_EQ(args->argv[i], nullptr) << "slot " << i << " after the kept arguments";
    }
    // Matched as substrings, with {root} replaced as in the files, so a line may be given in part.
    for (const std::string &line : c.log)
        EXPECT_NE(log.find(replace_root(line, root)), std::string::npos) << "missing: " << line << "\nlog:\n" << log;
    for (const std::string &text : c.not_log)
        EXPECT_EQ(log.find(replace_root(text, root)), std::string::npos) << "unexpected: " << text << "\nlog:\n"
                                                                         << log;
}

// Each case is named after its `name`, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Config, ConfigTable, ::testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// --- read once ------------------------------------------------------------

using ConfigOnce = ConfigEnv;

// The first pair of inits reads everything and removes both arguments. After that, a new
// environment, a bad home file and new arguments change nothing: the inits return DR_OK, leave b
// whole, and the remotes stay first:1 and first:2. A later init without arguments does not read
// the command line either.
TEST_F(ConfigOnce, LaterInitsReadNothingAndLeaveArgumentsAlone) {
    setenv("DFBARGS", "remote=env", 1);
    setenv("FDARGS", "remote=env", 1);
    Args a({"prog", "--dfb:remote=first:1", "--fd:remote=first:2"});
    ASSERT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_OK);
    ASSERT_EQ(tvlink::fd_config_init(&a.argc, &a.argv), DR_OK);
    EXPECT_EQ(a.left(), std::vector<std::string>{"prog"});

    setenv("DFBARGS", "remote=second", 1);
    setenv("FDARGS", "quiet=bogus", 1);
    write(home_ / ".fusiondalerc", "bogus\n");
    Args b({"prog", "--dfb:remote=later", "--fd:remote=later"});
    EXPECT_EQ(tvlink::dfb_config_init(&b.argc, &b.argv), DR_OK);
    EXPECT_EQ(tvlink::fd_config_init(&b.argc, &b.argv), DR_OK);
    EXPECT_EQ(tvlink::dfb_config_init(nullptr, nullptr), DR_OK);
    EXPECT_EQ(b.left(), (std::vector<std::string>{"prog", "--dfb:remote=later", "--fd:remote=later"}));
    EXPECT_EQ(tvlink::dfb_remote().host, "first");
    EXPECT_EQ(tvlink::dfb_remote().port, 1);
    EXPECT_EQ(tvlink::fd_remote().host, "first");
    EXPECT_EQ(tvlink::fd_remote().port, 2);
}

// A reading that failed is not repeated, and stays failed: each later init
// returns its result with one line, and what it applied before the failure
// (here a "remote") is never used.
TEST_F(ConfigOnce, AFailedFirstInitIsNotRepeatedAndStaysFailed) {
    // The file applies remote 7000 and then fails on "bogus". The DFB variable applies remote 7001
    // and then fails on the empty port of its last remote.
    write(etc_ / "fusiondalerc", "remote=127.0.0.1:7000\nbogus\n");
    setenv("DFBARGS", "remote=127.0.0.1:7001,player-name=x,remote=127.0.0.1:", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tvlink::fd_config_init(nullptr, nullptr), DR_UNSUPPORTED);
    Args a({"prog"});
    EXPECT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_INVARG);
    const std::string first = testing::internal::GetCapturedStderr();
    // Each failure prints its line once during the first reading.
    EXPECT_EQ(occurrences(first, "Invalid option"), 1u) << first;
    EXPECT_EQ(occurrences(first, "Could not parse value"), 1u) << first;

    // New, valid sources do not count, because nothing is read again. Each later init repeats its
    // first result, prints one "could not be read" line, and leaves all three arguments (argc
    // stays 3). Two rounds show this holds.
    write(etc_ / "fusiondalerc", "remote=127.0.0.1:7002\n");
    setenv("DFBARGS", "remote=127.0.0.1:7003", 1);
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStderr();
        Args b({"prog", "--fd:remote=127.0.0.1:7004", "--dfb:remote=127.0.0.1:7005"});
        EXPECT_EQ(tvlink::fd_config_init(&b.argc, &b.argv), DR_UNSUPPORTED);
        EXPECT_EQ(tvlink::dfb_config_init(&b.argc, &b.argv), DR_INVARG);
        EXPECT_EQ(b.argc, 3);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "(!) FusionDale/Config: The configuration could not be read: Not supported!\n"
                  "(!) DirectFB/Config: The configuration could not be read: Invalid argument!\n");
    }
    EXPECT_EQ(tvlink::fd_remote().port, 7000);  // kept, but no init succeeds to use it
    EXPECT_EQ(tvlink::dfb_remote().port, 7001);
}

// A bad value in a directfbrc ends the reading of that file only: the
// reading succeeds, and a later init returns DR_OK without a line.
TEST_F(ConfigOnce, ABadValueInADirectfbrcEndsThatFileOnly) {
    // The bad port ends this file before player-name is read, so the name keeps its default. The
    // home file is still read, which gives 7006.
    write(etc_ / "directfbrc", "remote=127.0.0.1:bad\nplayer-name=never\n");
    write(home_ / ".directfbrc", "remote=127.0.0.1:7006\n");
    testing::internal::CaptureStderr();
    Args a({"prog"});
    EXPECT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_OK);
    // The second init returns the stored DR_OK and prints nothing, as the counts below check.
    EXPECT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(log, "Could not parse value"), 1u) << log;
    EXPECT_EQ(occurrences(log, "could not be read"), 0u) << log;
    EXPECT_EQ(tvlink::dfb_remote().port, 7006);
    EXPECT_EQ(tvlink::player_identity().name, "Unnamed Player");
}

TEST_F(ConfigOnce, SidesAreIndependentButShareQuiet) {
    setenv("DFBARGS", "remote=dfb,quiet=info", 1);
    setenv("FDARGS", "remote=fd,quiet=warning", 1);
    // The FusionDale init leaves the DFB remote unset, but both sides add to the one shared quiet,
    // so it ends as DMT_INFO | DMT_WARNING.
    ASSERT_EQ(tvlink::fd_config_init(nullptr, nullptr), DR_OK);
    EXPECT_FALSE(tvlink::dfb_remote().configured);
    Args a({"prog"});
    ASSERT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_OK);
    EXPECT_EQ(tvlink::dfb_remote().host, "dfb");
    EXPECT_EQ(tvlink::fd_remote().host, "fd");
    EXPECT_EQ(static_cast<unsigned>(direct_config->quiet), unsigned{DMT_INFO | DMT_WARNING});
}

TEST_F(ConfigOnce, ACountOfZeroLeavesTheVectorAlone) {
    setenv("DFBARGS", "remote=env", 1);
    Args a({"--dfb:remote=arg", "--fd:remote=arg"});
    // With a count of 0, neither init looks at the vector. The DFB side still takes DFBARGS, and
    // FDARGS was unset by SetUp, so the FusionDale remote stays unconfigured.
    a.argc = 0;
    ASSERT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_OK);
    ASSERT_EQ(tvlink::fd_config_init(&a.argc, &a.argv), DR_OK);
    EXPECT_EQ(a.argc, 0);
    EXPECT_STREQ(a.argv[0], "--dfb:remote=arg");
    EXPECT_STREQ(a.argv[1], "--fd:remote=arg");
    EXPECT_EQ(tvlink::dfb_remote().host, "env");
    EXPECT_FALSE(tvlink::fd_remote().configured);
}

// --- usage --------------------------------------------------------------

using ConfigUsageDeathTest = ConfigEnv;

TEST_F(ConfigUsageDeathTest, HelpPrintsUsageAndExits) {
    // The threadsafe style runs each death statement in a newly started copy of the test program,
    // so the exit happens there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto dfb = [](std::vector<std::string> v) {
        Args a(std::move(v));
        tvlink::dfb_config_init(&a.argc, &a.argv);
    };
    auto fd = [](std::vector<std::string> v) {
        Args a(std::move(v));
        tvlink::fd_config_init(&a.argc, &a.argv);
    };
    // Each form of help exits with code 1 after printing usage; the last argument is a pattern the
    // output must contain.
    EXPECT_EXIT(dfb({"prog", "x", "--dfb-help"}), testing::ExitedWithCode(1), "--dfb:<option>");
    EXPECT_EXIT(fd({"prog", "--fd-help"}), testing::ExitedWithCode(1), "--fd:<option>");
    // The comma expression sets the variable inside the death statement, so it applies in the
    // child that runs the init.
    EXPECT_EXIT((setenv("DFBARGS", "remote=x,help", 1), dfb({"prog"})), testing::ExitedWithCode(1),
                "DirectFB options");
    EXPECT_EXIT((setenv("FDARGS", "help", 1), fd({"prog"})), testing::ExitedWithCode(1), "FusionDale options");
    // Not the other side's help.
    unsetenv("DFBARGS");
    unsetenv("FDARGS");
    Args a({"prog", "--fd-help"});
    // "--fd-help" is not DirectFB's help, so the DFB init returns DR_OK instead of exiting.
    EXPECT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_OK);
}

// --- the process's own command line (no arguments given) ------------------
//
// The program re-runs itself with extra arguments; the child runs only the
// test named in its filter, which prints what it read.

struct ChildResult {
    // Stays -1 when the pipe or the spawn fails, so callers' WIFEXITED checks fail.
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Starts this same executable with the given arguments after its path, and the given variables
// placed ahead of the inherited environment. The child's stdout and stderr go into one pipe, which
// is read until it closes or 20 s pass with nothing to read.
ChildResult run_self(const std::vector<std::string> &extra, const std::vector<std::string> &env_add) {
    ChildResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 onto descriptors 1 and 2 gives the child copies without close-on-exec, while both pipe
    // ends are closed on exec.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> strings{exe};
    strings.insert(strings.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings(env_add);
    for (char **e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end, so the read below sees end of file once the child closes
    // its copies.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    // Bounded: the child gets 20 s.
    for (int waited = 0; waited < 200;) {
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready == 0) {
            // Only empty 100 ms waits are counted, so 200 of them are the 20 s bound. A child that
            // keeps writing is read until it closes.
            ++waited;
            continue;
        }
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // If the child has not exited by now, it is killed and reaped, so no process is left behind
    // and status is always filled.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.status = status;
    return r;
}

// The parent puts its etc_ path in this variable. The child uses it both as its signal to run and
// as its system folder.
constexpr const char *kChildVar = "TVLINK_CONFIG_CHILD";

TEST(ConfigCommandLineChild, ReadsOwnCommandLine) {
    // Skipped in a normal run, because without the parent's setup this test would read the
    // runner's real command line.
    if (!std::getenv(kChildVar))
        GTEST_SKIP() << "runs only as the child of ConfigCommandLine tests";
    tvlink::config_reset_for_tests();
    tvlink::config_set_sysconfdir_for_tests(std::getenv(kChildVar));
    // With no arguments given, the DFB init reads the process's own command line.
    DirectResult r = tvlink::dfb_config_init(nullptr, nullptr);
    RemoteTarget remote = tvlink::dfb_remote();
    std::printf("result=%d configured=%d host=%s port=%d quiet=%u\n", static_cast<int>(r), remote.configured,
                remote.host.c_str(), remote.port, static_cast<unsigned>(direct_config->quiet));
    // Flushed, so the line reaches the pipe even if the child ends abruptly.
    std::fflush(stdout);
}

class ConfigCommandLine : public ConfigEnv {
protected:
    ChildResult run(std::vector<std::string> extra, std::vector<std::string> env = {}) {
        // The filter goes first, so the child runs only the child test. The expected lines below
        // show it is among the arguments the child reads.
        extra.insert(extra.begin(), "--gtest_filter=ConfigCommandLineChild.ReadsOwnCommandLine");
        env.push_back(std::string(kChildVar) + "=" + etc_.string());
        return run_self(extra, env);
    }
    std::string exe_name() const { return fs::read_symlink("/proc/self/exe").filename().string(); }
};

TEST_F(ConfigCommandLine, PrintsEachArgumentAndAppliesDfbOptions) {
    // The program file is named after the executable, so the child reads it as its ".prog" file.
    write(home_ / (".directfbrc." + exe_name()), "quiet=once\n");
    // The argument overrides DFBARGS's remote, and "plain" is reported but not applied.
    ChildResult r = run({"--dfb:remote=127.0.0.1:4321,quiet=info", "plain"}, {"DFBARGS=remote=env"});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    // Each argument read is printed on its own line, the program name included.
    const std::string expected = "commandline read: " + exe_name() + "\n"
                                 "commandline read: --gtest_filter=ConfigCommandLineChild.ReadsOwnCommandLine\n"
                                 "commandline read: --dfb:remote=127.0.0.1:4321,quiet=info\n"
                                 "commandline read: plain\n";
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result=0 configured=1 host=127.0.0.1 port=4321 quiet=34\n"), std::string::npos)
        << r.output;
}

TEST_F(ConfigCommandLine, LinesAreNotSilencedByQuiet) {
    ChildResult r = run({"--dfb:quiet"});
    // The "commandline read" line still appears even though the argument itself sets quiet for all
    // types.
    EXPECT_NE(r.output.find("commandline read: --dfb:quiet\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result=0 configured=0 host= port=0 quiet=63\n"), std::string::npos) << r.output;
}

TEST_F(ConfigCommandLine, OptionErrorEndsInit) {
    // The bad port ends the reading, so the later remote argument is never read or printed.
    ChildResult r = run({"--dfb:remote=h:x", "--dfb:remote=later"});
    EXPECT_NE(r.output.find("(!) DirectFB/Config 'remote': Could not parse value"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result=9 "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("commandline read: --dfb:remote=later"), std::string::npos) << r.output;
}

TEST_F(ConfigCommandLine, HelpExits) {
    // Help exits with code 1 before the child prints its result line.
    ChildResult r = run({"--dfb-help"});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
    EXPECT_NE(r.output.find("DirectFB options"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("result="), std::string::npos) << r.output;
}

}  // namespace
