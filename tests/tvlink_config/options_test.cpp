// The option names of the layers beneath both configurations and the checks
// of their values, from DFBARGS/FDARGS and from files alike.
#include "config_env.h"

#include <fusiondale.h>

#include <cctype>
#include <sstream>

namespace {

// Selects the side under test: DirectFB, configured from DFBARGS and a .directfbrc, or FusionDale,
// configured from FDARGS and a .fusiondalerc. TEST_P branches on it to pick the environment
// variable, the file name and how a rejected line in a file is expected to behave.
enum class Which { DirectFB, FusionDale };

// One row of the value table. It holds a single option exactly as one comma-separated
// DFBARGS/FDARGS entry or one file line would carry it, the result the init must return from the
// environment, and the complete stderr text that must appear.
struct ValueCase {
    Which which;
    const char *option;  // "name" or "name=value", as DFBARGS/FDARGS carry it
    // From the environment this is the init's own return value. For a DirectFB file the init
    // returns DR_OK either way, so this only decides whether the following remote= line is
    // expected to have been reached.
    DirectResult result;
    const char *line;  // the line printed; empty: nothing
};

// Builds the gtest name of a row from a side prefix plus the option with every character that is
// not a letter or digit turned into '_'. For example, FusionDale "fatal-level=" gives
// "fd_fatal_level_". Test names may hold only those characters, and gtest rejects two equal names,
// so no two rows of one side may map to the same string.
std::string Name(const ValueCase &c) {
    std::string out = c.which == Which::DirectFB ? "dfb_" : "fd_";
    for (const char *p = c.option; *p; ++p)
        out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

// Rows are grouped by the layer that owns the name, and the prefix of each expected line (Direct,
// Fusion, Voodoo, DirectFB or FusionDale /Config) shows which layer rejected the value. An empty
// line means stderr must stay empty. Voodoo names are tried on the DirectFB side only, and
// "session" is rejected by each side's own layer.
const ValueCase kValueCases[] = {
    // Direct, on both sides
    {Which::DirectFB, "fatal-level", DR_INVARG,
     "(!) Direct/Config 'fatal-level': Unknown level specified (use 'none', 'assert', 'assume')!\n"},
    {Which::DirectFB, "fatal-level=panic", DR_INVARG,
     "(!) Direct/Config 'fatal-level': Unknown level specified (use 'none', 'assert', 'assume')!\n"},
    {Which::DirectFB, "fatal-level=Assume", DR_OK, ""},
    {Which::FusionDale, "fatal-level=none", DR_OK, ""},
    {Which::FusionDale, "fatal-level=", DR_INVARG,
     "(!) Direct/Config 'fatal-level': Unknown level specified (use 'none', 'assert', 'assume')!\n"},
    {Which::DirectFB, "log-file", DR_INVARG, "(!) Direct/Config 'log-file': No file name specified!\n"},
    {Which::FusionDale, "log-file=", DR_INVARG, "(!) Direct/Config 'log-file': No file name specified!\n"},
    {Which::DirectFB, "log-udp", DR_INVARG, "(!) Direct/Config 'log-udp': No host and port specified!\n"},
    {Which::FusionDale, "log-udp", DR_INVARG, "(!) Direct/Config 'log-udp': No host and port specified!\n"},
    {Which::DirectFB, "log-udp=127.0.0.1", DR_INVARG,
     "(!) Direct/Config 'log-udp': Could not parse value (format is <host>:<port>)!\n"},
    {Which::DirectFB, "log-udp=127.0.0.1:0", DR_INVARG,
     "(!) Direct/Config 'log-udp': Could not parse value (format is <host>:<port>)!\n"},
    {Which::DirectFB, "log-udp=:5000", DR_INVARG,
     "(!) Direct/Config 'log-udp': Could not parse value (format is <host>:<port>)!\n"},
    {Which::DirectFB, "debug=yes", DR_OK, ""},
    {Which::DirectFB, "no-sighandler", DR_OK, ""},
    {Which::DirectFB, "dont-catch=11", DR_OK, ""},
    {Which::DirectFB, "dont-catch", DR_INVARG, "(!) Direct/Config 'dont-catch': No value specified!\n"},
    {Which::DirectFB, "dont-catch=SIGSEGV", DR_INVARG, "(!) Direct/Config 'dont-catch': Could not parse value!\n"},
    {Which::DirectFB, "thread-priority=-10", DR_OK, ""},
    {Which::FusionDale, "thread-priority=high", DR_INVARG,
     "(!) Direct/Config 'thread-priority': Could not parse value!\n"},
    {Which::DirectFB, "thread-priority-scale", DR_INVARG,
     "(!) Direct/Config 'thread-priority-scale': No value specified!\n"},
    {Which::DirectFB, "thread-scheduler=FIFO", DR_OK, ""},
    {Which::DirectFB, "thread-scheduler=batch", DR_INVARG,
     "(!) Direct/Config 'thread-scheduler': Unknown scheduler specified (use 'other', 'fifo', 'rr')!\n"},
    {Which::DirectFB, "thread-stacksize=-1", DR_INVARG, "(!) Direct/Config 'thread-stacksize': Could not parse value!\n"},
    {Which::FusionDale, "thread-stacksize=65536", DR_OK, ""},
    {Which::DirectFB, "module-dir", DR_INVARG, "(!) Direct/Config 'module-dir': No value specified!\n"},
    {Which::FusionDale, "disable-module=x11input", DR_OK, ""},
    // Fusion, on both sides
    {Which::DirectFB, "tmpfs", DR_INVARG, "(!) Fusion/Config 'tmpfs': No value specified!\n"},
    {Which::FusionDale, "shmfile-group", DR_INVARG, "(!) Fusion/Config 'shmfile-group': No value specified!\n"},
    {Which::FusionDale, "trace-ref=1a2b", DR_OK, ""},
    {Which::DirectFB, "no-madv-remove", DR_OK, ""},
    // Voodoo, DirectFB only
    {Which::DirectFB, "player-name", DR_INVARG, "(!) Voodoo/Config 'player-name': No value specified!\n"},
    {Which::DirectFB, "player-vendor=", DR_INVARG, "(!) Voodoo/Config 'player-vendor': No value specified!\n"},
    {Which::DirectFB, "player-model", DR_INVARG, "(!) Voodoo/Config 'player-model': No value specified!\n"},
    {Which::DirectFB, "player-uuid", DR_INVARG, "(!) Voodoo/Config 'player-uuid': No value specified!\n"},
    {Which::DirectFB, "proxy-memory-max", DR_INVARG, "(!) Voodoo/Config 'proxy-memory-max': No value specified!\n"},
    {Which::DirectFB, "proxy-surface-max=lots", DR_INVARG,
     "(!) Voodoo/Config 'proxy-surface-max': Invalid value specified!\n"},
    {Which::DirectFB, "proxy-layer-mask=0x1f", DR_OK, ""},
    {Which::DirectFB, "proxy-stacking-mask=0x100000000", DR_INVARG,
     "(!) Voodoo/Config 'proxy-stacking-mask': Invalid value specified!\n"},
    {Which::DirectFB, "server-single", DR_INVARG, "(!) Voodoo/Config 'server-single': No value specified!\n"},
    {Which::DirectFB, "server-single=1", DR_OK, ""},
    // The sides' own names
    {Which::DirectFB, "session", DR_INVARG, "(!) DirectFB/Config 'session': No value specified!\n"},
    {Which::DirectFB, "session=x", DR_INVARG, "(!) DirectFB/Config 'session': Could not parse value!\n"},
    {Which::DirectFB, "mode=1920x1080", DR_OK, ""},
    {Which::FusionDale, "session", DR_INVARG, "(!) FusionDale/Config 'session': No value specified!\n"},
    {Which::FusionDale, "coma-shmpool-size", DR_INVARG,
     "(!) FusionDale/Config 'coma-shmpool-size': No value specified!\n"},
    {Which::FusionDale, "coma-shmpool-size=1M", DR_INVARG,
     "(!) FusionDale/Config 'coma-shmpool-size': Could not parse value!\n"},
    {Which::FusionDale, "coma-deny=IPC_kvApi", DR_OK, ""},
};

// The fixture adds init() to ConfigEnv, which supplies home_, etc_, root_, write() and Args for
// the tests below.
class OptionValues : public ConfigEnv, public ::testing::WithParamInterface<ValueCase> {
protected:
    // Runs one side's init with an argv of only "prog", so nothing reaches it from the command
    // line. It stores everything the init wrote to stderr in *log and returns the init's result.
    // Capture brackets only this call, which lets callers compare the log exactly.
    DirectResult init(Which which, std::string *log) {
        Args a({"prog"});
        testing::internal::CaptureStderr();
        // Both inits take argc and argv by pointer in the same way; the choice of side only
        // changes which configuration is read.
        DirectResult r = which == Which::DirectFB ? tvlink::dfb_config_init(&a.argc, &a.argv)
                                                  : tvlink::fd_config_init(&a.argc, &a.argv);
        *log = testing::internal::GetCapturedStderr();
        return r;
    }
};

// DFBARGS/FDARGS: a rejected value ends the parsing with its result. A
// DirectFB file: it ends the reading of that file, the init goes on. A
// FusionDale file: it ends the reading and the init with its result.
TEST_P(OptionValues, FromTheEnvironmentAndFromAFile) {
    const ValueCase &c = GetParam();
    const bool dfb = c.which == Which::DirectFB;
    std::string log;

    // ",remote=after" follows the option so that an accepted option lets parsing go on to a second
    // entry. When remote's host is "after", the whole string was read. A rejected value stops the
    // parse with its result, so remote is checked only when the row expects DR_OK.
    setenv(dfb ? "DFBARGS" : "FDARGS", (std::string(c.option) + ",remote=after").c_str(), 1);
    EXPECT_EQ(init(c.which, &log), c.result) << log;
    EXPECT_EQ(log, c.line);
    if (c.result == DR_OK) {
        EXPECT_EQ((dfb ? tvlink::dfb_remote() : tvlink::fd_remote()).host, "after");
    }

    // Resets the stored configuration before the file run. Without this, remote could still hold
    // "after" from the environment run and prove nothing about the file.
    tvlink::config_reset_for_tests();
    // With the variable gone, the file is the only source for the second init.
    unsetenv(dfb ? "DFBARGS" : "FDARGS");
    const fs::path file = home_ / (dfb ? ".directfbrc" : ".fusiondalerc");
    // Mirrors the environment string: the option on one line and remote=after on the next.
    write(file, std::string(c.option) + "\nremote=after\n");
    const DirectResult from_file = init(c.which, &log);
    const std::string name = std::string(c.option).substr(0, std::string(c.option).find('='));
    // DirectFB: the file's init reports DR_OK whatever the row says and prints the same line as
    // from the environment. A rejected line stops the reading, so remote is configured exactly
    // when the row expects DR_OK.
    if (dfb) {
        EXPECT_EQ(from_file, DR_OK);
        EXPECT_EQ(log, c.line);
        EXPECT_EQ(tvlink::dfb_remote().configured, c.result == DR_OK);
    } else {
        EXPECT_EQ(from_file, c.result);
        // FusionDale always announces the file first. On rejection the layer's own line follows,
        // then FusionDale's "Invalid option" line naming the option without its value.
        std::string expected = "(*) FusionDale/Config: Parsing config file '" + file.string() + "'.\n";
        if (c.result != DR_OK)
            expected += c.line + ("(!) FusionDale/Config: In config file `" + file.string() + "': Invalid option `" +
                                  name + "'!\n");
        else
            EXPECT_EQ(tvlink::fd_remote().host, "after");
        EXPECT_EQ(log, expected);
    }
}

// One test is instantiated per table row, each named by Name().
INSTANTIATE_TEST_SUITE_P(Options, OptionValues, ::testing::ValuesIn(kValueCases),
                         [](const testing::TestParamInfo<ValueCase> &info) { return Name(info.param); });

// Every name DirectFB 1.4's setter and the layers beneath it know, each as a
// configuration file would carry it.
const char *const kDirectFBCoreNames[] = {
    "accelerator", "agp", "agpmem-limit", "autoflip-window", "bg-color", "bg-image", "bg-none", "bg-tile",
    "block-all-signals", "busid", "capslock-meta", "core-sighandler", "cursor", "cursor-automation",
    "cursor-updates", "decorations", "deinit-check", "depth", "desktop-buffer-mode", "dma", "elo-device",
    "fbdev", "font-format", "font-premult", "force-desktop", "force-windowed", "graphics-vt", "h3600-device",
    "hardware", "i8xx_overlay_pipe_b", "init-layer", "keep-accumulators", "layer-bg-color",
    "layer-bg-color-index", "layer-bg-image", "layer-bg-none", "layer-bg-tile", "layer-buffer-mode",
    "layer-depth", "layer-format", "layer-palette-3", "layer-rotate", "layer-size", "layer-src-key",
    "layer-src-key-index", "layer-stacking", "lefty", "linux-input-devices", "linux-input-grab",
    "linux-input-ir-only", "matrox-cable-type", "matrox-crtc2", "matrox-sgram", "matrox-tv-standard",
    "max-axis-rate", "max-font-row-width", "max-font-rows", "mmio-length", "mmio-phys", "mmx", "mode",
    "motion-compression", "mouse-gpm-source", "mouse-protocol", "mouse-source", "mut-device", "no-agp",
    "no-autoflip-window", "no-capslock-meta", "no-core-sighandler", "no-cursor", "no-cursor-automation",
    "no-cursor-updates", "no-decorations", "no-deinit-check", "no-dma", "no-font-premult", "no-graphics-vt",
    "no-hardware", "no-init-layer", "no-lefty", "no-linux-input-grab", "no-matrox-sgram", "no-mmx",
    "no-motion-compression", "no-mouse-gpm-source", "no-smooth-downscale", "no-smooth-upscale", "no-software",
    "no-software-trace", "no-software-warn", "no-startstop", "no-surface-sentinel", "no-sync",
    "no-thrifty-surface-buffers", "no-translucent-windows", "no-vt", "no-vt-switch", "no-vt-switching",
    "no-warn", "pci-id", "penmount-device", "pixelformat", "primary-layer", "primary-only",
    "resource-manager", "scaled", "screenshot-dir", "smooth-downscale", "smooth-upscale", "software",
    "software-trace", "software-warn", "startstop", "surface-sentinel", "surface-shmpool-size", "sync",
    "system", "thrifty-surface-buffers", "translucent-windows", "tslib-devices", "unichrome-revision",
    "video-length", "video-phys", "videoram-limit", "vsync-after", "vsync-none", "vt", "vt-num", "vt-switch",
    "vt-switching", "warn", "window-surface-policy", "wm", "zytronic-device",
};

// The lower layers' names with a value of the right form where one is needed.
const char *const kDirectLines[] = {
    "quiet=once",       "no-quiet=once",    "debug",           "no-debug",          "debugmem",
    "no-debugmem",      "trace",            "no-trace",        "fatal-level=NONE",  "fatal-break",
    "no-fatal-break",   "sighandler",       "no-sighandler",   "thread_block_signals",
    "no-thread_block_signals",              "dont-catch=11,13,15",                  "thread-priority-scale=200",
    "thread-priority=-3", "thread-scheduler=rr", "thread-stacksize=1048576",        "memcpy=libc",
    "module-dir=/usr/lib/directfb-1.4-0",   "disable-module=linux_input",
};
// Fusion-layer lines, each already in an accepted form; they go into both sides' files.
const char *const kFusionLines[] = {
    "tmpfs=/dev/shm", "shmfile-group=video", "force-slave", "no-force-slave", "debugshm", "no-debugshm",
    "madv-remove", "no-madv-remove", "secure-fusion", "no-secure-fusion", "trace-ref=0x12",
};
// Voodoo lines go into the DirectFB file only, matching the table where Voodoo names are tried on
// that side alone.
const char *const kVoodooLines[] = {
    "player-name=Den",     "player-vendor=Home",    "player-model=Desk",      "player-uuid=desk-1",
    "proxy-memory-max=64", "proxy-surface-max=32",  "proxy-layer-mask=0x3",   "proxy-stacking-mask=7",
    "proxy-resource-id=1", "server-fork",           "no-server-fork",         "server-single=1",
};
// FusionDale's own lines, with coma-allow and coma-deny in both their bare and valued forms.
// force-slave and no-force-slave also appear in kFusionLines, so the FusionDale file carries them
// twice.
const char *const kFusionDaleLines[] = {
    "session=0", "banner", "no-banner", "coma-shmpool-size=1024", "force-slave", "no-force-slave",
    "coma-allow", "coma-allow=IPC_kvApi", "coma-deny", "coma-deny=IPC_plfapisrc",
};

using AllNames = ConfigEnv;

// Every core name gets "=1" whatever kind of value it takes, and all must pass without a message.
// Because a rejected line ends a DirectFB file without changing the result, DR_OK alone proves
// nothing. remote= is therefore written last, and port 2402 shows that reading reached the end.
TEST_F(AllNames, ADirectFBFileWithEveryNameIsReadWithoutAComplaint) {
    std::ostringstream file;
    for (const char *name : kDirectFBCoreNames)
        file << name << "=1\n";
    file << "session=2\nbanner\nno-banner\n";
    for (const char *line : kDirectLines)
        file << line << "\n";
    for (const char *line : kFusionLines)
        file << line << "\n";
    for (const char *line : kVoodooLines)
        file << line << "\n";
    file << "remote=127.0.0.1:2402\n";
    // Written to etc_, the system folder, rather than HOME.
    write(etc_ / "directfbrc", file.str());
    Args a({"prog"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_OK);
    // The DirectFB side prints no "Parsing config file" note, so any output at all is a complaint.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tvlink::dfb_remote().port, 2402);  // read to its end
}

// The FusionDale file leaves out the Voodoo lines, which only the DirectFB side knows. Both argc
// and argv are passed as nullptr here.
TEST_F(AllNames, AFusionDaleFileWithEveryNameIsReadWithoutAComplaint) {
    std::ostringstream file;
    for (const char *line : kFusionDaleLines)
        file << line << "\n";
    for (const char *line : kDirectLines)
        file << line << "\n";
    for (const char *line : kFusionLines)
        file << line << "\n";
    file << "remote=127.0.0.1:2403\n";
    write(home_ / ".fusiondalerc", file.str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(tvlink::fd_config_init(nullptr, nullptr), DR_OK);
    // The parsing note is the only line allowed; port 2403 shows the file was read to its last
    // line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(*) FusionDale/Config: Parsing config file '" + (home_ / ".fusiondalerc").string() + "'.\n");
    EXPECT_EQ(tvlink::fd_remote().port, 2403);
}

// What every platform module's Init calls first.
TEST_F(AllNames, FusionDaleInitTakesAFileWrittenForTheLocalLibrary) {
    // The file includes a '#' comment line and FusionDale's own names as a local setup would have
    // them.
    write(home_ / ".fusiondalerc", "# written for a local FusionDale\ncoma-allow\nforce-slave\ncoma-shmpool-size=1024\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(FusionDaleInit(nullptr, nullptr), DR_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    // Only the absence of any "(!)" error line is checked, not the full log, so notes such as the
    // parsing line may appear.
    EXPECT_EQ(log.find("(!)"), std::string::npos) << log;
}

}  // namespace
