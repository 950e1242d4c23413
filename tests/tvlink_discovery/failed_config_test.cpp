// A configuration that cannot be read stays an error: the first Init fails
// at the bad "remote" value, and every later Init and key press of that
// process fails the same way instead of looking for any television on the
// LAN. Each case is a process of its own in namespace A, where a player in
// namespace B counts every DISCOVER that reaches it.
#include <kestrel.h>
#include <kvApi_client.h>
#include <play.h>

#include "netns.h"

#include "../support/occurrences.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace play = tvwire::play;
using namespace std::chrono_literals;

// A player that never answers: one "D" on fd 1 for each DISCOVER it receives (4 s at most).
void count_discovers()
{
    const int fd = netns::player_socket();
    for (auto end = netns::Clock::now() + 4s; netns::Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        uint8_t buf[play::kMessageSize];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        auto msg = play::decode({buf, n > 0 ? static_cast<size_t>(n) : 0});
        if (msg && msg->type == play::kDiscover && write(1, "D", 1) != 1)
            _exit(96);
    }
    close(fd);
}

enum class Side { FusionDale, DirectFB };
enum class Where { Environment, CommandLine, File };

struct Case {
    const char *name;
    Side side;
    Where where;
    const char *value;  // of "remote"
    bool discovers;     // the reading goes on past the bad value (a directfbrc)
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// In the child: the bad value where the case puts it, two Inits (and for the
// key remote a Send_cmd), and their results on one line.
void two_inits(const Case &c)
{
    char home[] = "/tmp/kestrel-badconf-XXXXXX";
    if (!mkdtemp(home))
        _exit(95);
    setenv("HOME", home, 1);
    unsetenv("FDARGS");
    unsetenv("DFBARGS");
    const bool fd = c.side == Side::FusionDale;
    const std::string option = std::string("remote=") + c.value;
    const std::string file = std::string(home) + (fd ? "/.fusiondalerc" : "/.directfbrc");
    if (c.where == Where::Environment)
        setenv(fd ? "FDARGS" : "DFBARGS", option.c_str(), 1);
    if (c.where == Where::File)
        std::ofstream(file) << option << "\n";
    std::string prog = "prog";
    std::string arg = (fd ? "--fd:" : "--dfb:") + option;
    std::vector<char *> args{prog.data()};
    if (c.where == Where::CommandLine)
        args.push_back(arg.data());
    args.push_back(nullptr);

    int results[3] = {0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        int argc = static_cast<int>(args.size()) - 1;
        char **argv = args.data();
        if (fd) {
            results[i] = kvApi_Init(argc, argv);
            kvApi_Exit();
        } else {
            results[i] = kvlibrc_Init(&argc, &argv);
            kvlibrc_Exit();
        }
    }
    if (!fd)
        results[2] = Send_cmd("VolUp", 0);
    std::printf("results=%d,%d,%d\n", results[0], results[1], results[2]);
    std::fflush(stdout);
    std::filesystem::remove_all(home);
}

class FailedConfiguration : public netns::TwoNamespaces, public testing::WithParamInterface<Case> {
protected:
    FailedConfiguration() : TwoNamespaces("tvconf") {}
};

TEST_P(FailedConfiguration, LaterInitsFailTooAndNothingIsDiscovered)
{
    const Case &c = GetParam();
    netns::Child player = netns::spawn_in(b_, count_discovers);
    ASSERT_GT(player.pid, 0);
    ASSERT_TRUE(netns::wait_ready(player, 3s)) << "the counting player did not start";
    netns::Child client = netns::spawn_in(a_, [&c] { two_inits(c); });
    ASSERT_GT(client.pid, 0);
    int status = 0;
    const std::string out = netns::finish(client, 10s, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // What was sent has arrived long before this.
    const std::string seen = netns::finish(player, 300ms, &status);
    const size_t discovers = occurrences(seen, "D");

    const bool fd = c.side == Side::FusionDale;
    const std::string where = fd ? "FusionDale/Config" : "DirectFB/Config";
    if (c.discovers) {
        EXPECT_GT(discovers, 0u) << out;
        EXPECT_EQ(occurrences(out, where + ": The configuration could not be read"), 0u) << out;
        return;
    }
    EXPECT_EQ(discovers, 0u) << out;
    EXPECT_EQ(occurrences(out, "Did not find any other player"), 0u) << out;
    EXPECT_EQ(occurrences(out, "(!) " + where + " 'remote': Could not parse value (format is <host>[:<port>])!\n"), 1u)
        << out;
    if (fd) {
        EXPECT_NE(out.find("results=-1,-1,0\n"), std::string::npos) << out;
        EXPECT_EQ(occurrences(out, "(!) [kvApi-client] FusionDaleInit() failed!\n"), 2u) << out;
        EXPECT_EQ(occurrences(out, "(!) FusionDale/Config: The configuration could not be read: Invalid argument!\n"), 1u)
            << out;
    } else {
        // The key remote's opening fails each time; Send_cmd drops its keys.
        EXPECT_NE(out.find("results=" + std::to_string(DR_INVARG) + "," + std::to_string(DR_INVARG) + ",0\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(occurrences(out, "(!) DirectFB/Config: The configuration could not be read: Invalid argument!\n"), 2u)
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Config, FailedConfiguration,
    testing::Values(Case{"fdargs", Side::FusionDale, Where::Environment, "127.0.0.1:", false},
                    Case{"fd_argument", Side::FusionDale, Where::CommandLine, "127.0.0.1:notaport", false},
                    Case{"fusiondalerc", Side::FusionDale, Where::File, "127.0.0.1:", false},
                    Case{"dfbargs", Side::DirectFB, Where::Environment, "127.0.0.1:notaport", false},
                    Case{"dfb_argument", Side::DirectFB, Where::CommandLine, "127.0.0.1:", false},
                    // A bad value ends the reading of that directfbrc only: the
                    // configuration is read, without a television named.
                    Case{"directfbrc", Side::DirectFB, Where::File, "127.0.0.1:notaport", true}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
