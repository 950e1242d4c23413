// The log the configuration names: "log-file" and "log-udp" take every line
// of the message layer away from the standard error stream.
#include "config_env.h"

#include <fusiondale.h>
#include <log.h>

#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies the whole file into a string; a file that was never created gives an empty string,
// because the failed stream supplies no characters.
std::string read_file(const fs::path &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One line of each printer of the message layer, and the lines they make.
void print_one_of_each() {
    direct_messages_error("Voodoo/Play: Did not find any other player!\n");
    direct_messages_derror(DR_TIMEOUT, "IComa::GetComponent('%s') failed!\n", "CPlatformApiKalvane");
    DirectFBError("divine->SendEvent (divine, &event)", DR_DESTROYED);
    tvlink::log_info("FusionDale/Config: Parsing config file '%s'.\n", "x");
    tvlink::log_warning("connection.cpp", "send", 7, "Message size %u exceeds maximum message size of %u!", 9u, 8u);
}
// The lines print_one_of_each produces, in call order; the UDP test compares them datagram by
// datagram, so the order matters as much as the text.
const std::vector<std::string> kEachLine = {
    "(!) Voodoo/Play: Did not find any other player!\n",
    "(!) IComa::GetComponent('CPlatformApiKalvane') failed!\n    --> Operation timed out!\n",
    "(#) DirectFBError [divine->SendEvent (divine, &event)]: Resource was destroyed!\n",
    "(*) FusionDale/Config: Parsing config file 'x'.\n",
    " (!!!)  *** WARNING [Message size 9 exceeds maximum message size of 8!] *** [connection.cpp:7 in send()]\n",
};
// Joins kEachLine into one text so a whole log file can be compared in a single check.
std::string each_line() {
    std::string all;
    for (const auto &l : kEachLine)
        all += l;
    return all;
}

// Adds dfb_init, which runs the DirectFB option parsing with a one-word command line and hands
// back both the result and everything written to stderr meanwhile.
class LogFile : public ConfigEnv {
protected:
    DirectResult dfb_init(std::string *err) {
        Args a({"prog"});
        // Capture starts before parsing because a log-file that cannot be opened is reported on
        // stderr, the log then still being in place.
        testing::internal::CaptureStderr();
        DirectResult r = tvlink::dfb_config_init(&a.argc, &a.argv);
        *err = testing::internal::GetCapturedStderr();
        return r;
    }
};

// The earlier content must survive, so the file is opened for appending; the remote option after
// log-file in the same list is still parsed and the result stays DR_OK.
TEST_F(LogFile, TakesEveryLineAndAppendsToWhatIsThere) {
    const fs::path log = root_ / "dfb.log";
    write(log, "from an earlier run\n");
    setenv("DFBARGS", ("log-file=" + log.string() + ",remote=127.0.0.1:2404").c_str(), 1);
    std::string err;
    ASSERT_EQ(dfb_init(&err), DR_OK) << err;
    // Stderr must stay empty: once the log is set, every printer, DirectFBError included, writes
    // only there.
    testing::internal::CaptureStderr();
    print_one_of_each();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(log), "from an earlier run\n" + each_line());
}

// With umask(0) the mode seen is exactly the one asked for at creation; the old mask is restored
// before any assertion could return early.
TEST_F(LogFile, ANewFileGetsMode0664) {
    const fs::path log = root_ / "new.log";
    setenv("DFBARGS", ("log-file=" + log.string()).c_str(), 1);
    const mode_t old_mask = umask(0);
    std::string err;
    const DirectResult r = dfb_init(&err);
    umask(old_mask);
    ASSERT_EQ(r, DR_OK) << err;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

// The parsing notice for ~/.fusiondalerc comes before its log-file line takes effect, so it lands
// on stderr, while the error for the later bogus line goes to the file.
TEST_F(LogFile, FromAFusionDaleFileTheLinesAfterItGoThere) {
    const fs::path log = root_ / "fd.log";
    const fs::path rc = home_ / ".fusiondalerc";
    write(rc, "log-file=" + log.string() + "\nbogus\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(FusionDaleInit(nullptr, nullptr), DR_UNSUPPORTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(*) FusionDale/Config: Parsing config file '" + rc.string() + "'.\n");
    EXPECT_EQ(read_file(log), "(!) FusionDale/Config: In config file `" + rc.string() + "': Invalid option `bogus'!\n");
}

// Within DFBARGS b replaces a before anything is printed, so a stays empty; FDARGS then moves the
// same log to c, so both option sets share one log.
TEST_F(LogFile, ALaterOneReplacesTheEarlierOnBothSides) {
    const fs::path a = root_ / "a.log", b = root_ / "b.log", c = root_ / "c.log";
    setenv("DFBARGS", ("log-file=" + a.string() + ",log-file=" + b.string()).c_str(), 1);
    setenv("FDARGS", ("log-file=" + c.string()).c_str(), 1);
    std::string err;
    ASSERT_EQ(dfb_init(&err), DR_OK) << err;
    direct_messages_error("to b\n");
    ASSERT_EQ(tvlink::fd_config_init(nullptr, nullptr), DR_OK);
    direct_messages_error("to c\n");
    EXPECT_EQ(read_file(a), "");
    EXPECT_EQ(read_file(b), "(!) to b\n");
    EXPECT_EQ(read_file(c), "(!) to c\n");
}

// One path that cannot be opened, the result the option must fail with, and the system text
// printed after the arrow.
struct OpenCase {
    const char *name;
    const char *path;  // below the test's root folder
    DirectResult result;
    const char *system_text;
};

class LogFileCannotOpen : public LogFile, public ::testing::WithParamInterface<OpenCase> {};

// The option fails with the matching result; the log stays where it was.
TEST_P(LogFileCannotOpen, ReportsAndKeepsTheLog) {
    const OpenCase &c = GetParam();
    // Made first so that in the a_folder case the path names an existing directory.
    fs::create_directories(root_ / "a-folder");
    const std::string path = (root_ / c.path).string();
    const std::string line =
        "(!) Direct/Log: Could not open '" + path + "' for writing!\n    --> " + c.system_text + "\n";

    // The remote option after the failing log-file must not be applied: parsing of the list stops
    // at the failure, as configured being false shows.
    setenv("DFBARGS", ("log-file=" + path + ",remote=skipped").c_str(), 1);
    std::string err;
    EXPECT_EQ(dfb_init(&err), c.result);
    EXPECT_EQ(err, line);
    EXPECT_FALSE(tvlink::dfb_remote().configured);
    testing::internal::CaptureStderr();
    direct_messages_error("still here\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "(!) still here\n");

    // In a DirectFB file it ends the reading of that file only.
    tvlink::config_reset_for_tests();
    unsetenv("DFBARGS");
    // In /etc/directfbrc the failure stops that file before remote=skipped, yet ~/.directfbrc is
    // still read and the overall result is DR_OK.
    write(etc_ / "directfbrc", "log-file=" + path + "\nremote=skipped\n");
    write(home_ / ".directfbrc", "remote=read\n");
    EXPECT_EQ(dfb_init(&err), DR_OK);
    EXPECT_EQ(err, line);
    EXPECT_EQ(tvlink::dfb_remote().host, "read");
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogFileCannotOpen,
    ::testing::Values(OpenCase{"missing_folder", "no/such/folder/x.log", DR_FILENOTFOUND, "No such file or directory"},
                      OpenCase{"a_folder", "a-folder", DR_FAILURE, "Is a directory"}),
    [](const testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

// --- log-udp (loopback only) -------------------------------------------------

class LogUdp : public ConfigEnv {
protected:
    // Binding to port 0 lets the system pick a free loopback port; getsockname reads it back so
    // tests can put it in log-udp.
    void SetUp() override {
        ConfigEnv::SetUp();
        fd_ = open_receiver(0);
        ASSERT_GE(fd_, 0);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    // fd_ may already be -1 when a test closed the receiver and reopening failed.
    void TearDown() override {
        if (fd_ >= 0)
            close(fd_);
        ConfigEnv::TearDown();
    }

    static int open_receiver(uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // SO_REUSEADDR lets a new receiver bind the same port right after the old one was closed.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The next datagram, waiting at most 2 s; "" when none came.
    std::string receive() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return "";
        char buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A datagram longer than 2048 bytes is cut to the buffer; a receive error or an empty
        // datagram gives "".
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};

// Each printer call must become exactly one datagram, arriving in the order of kEachLine, with
// nothing left on stderr.
TEST_F(LogUdp, EachLineIsOneDatagram) {
    setenv("DFBARGS", ("log-udp=127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    Args a({"prog"});
    ASSERT_EQ(tvlink::dfb_config_init(&a.argc, &a.argv), DR_OK);
    testing::internal::CaptureStderr();
    print_one_of_each();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const std::string &line : kEachLine)
        EXPECT_EQ(receive(), line);
}

// The log keeps sending after a line went out while nobody listened; the next line must reach a
// receiver reopened on the same port.
TEST_F(LogUdp, ALineAfterTheReceiverCameBackArrives) {
    setenv("FDARGS", ("log-udp=127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    ASSERT_EQ(tvlink::fd_config_init(nullptr, nullptr), DR_OK);
    close(fd_);
    fd_ = -1;
    direct_messages_error("lost\n");  // refused: nobody listens
    fd_ = open_receiver(port_);
    ASSERT_GE(fd_, 0);
    direct_messages_error("after\n");
    EXPECT_EQ(receive(), "(!) after\n");
}

}  // namespace
