// The discovery datagram codec, and discovery itself between two network
// namespaces that the test creates (a veth pair in 10.213.0.0/24 that exists
// only inside them). Nothing here sends from the host's own namespace.
#include <config.h>
#include <discovery.h>
#include <play.h>
#include <wire.h>

#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace play = tvwire::play;
using netns::Child;
using netns::Clock;
using netns::finish;
using netns::spawn_in;
using netns::wait_ready;

// --- codec ------------------------------------------------------------------

TEST(PlayCodec, Layout)
{
    // Encodes a SENDINFO and checks the fixed layout. There are 344 bytes: four header bytes,
    // zeros up to byte 32, the type at 32, the info flags at 36 and the 16-byte uuid at 40–55. The
    // three 96-byte texts follow: name at 56, vendor at 56 + 96 = 152 and model at 152 + 96 = 248,
    // ending at 248 + 96 = 344.
    play::Message m;
    m.type = play::kSendInfo;
    m.info_flags = play::kInfoLevel2;
    for (size_t i = 0; i < play::kUuidSize; ++i)
        m.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    m.name = "TV";
    m.vendor = "V";
    m.model = "M1";
    const play::Datagram d = play::encode(m);
    ASSERT_EQ(d.size(), 344u);
    EXPECT_EQ(d[0], 0x03);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[2], 4);
    EXPECT_EQ(d[3], 16);
    for (size_t i = 4; i < 32; ++i)
        EXPECT_EQ(d[i], 0) << "version area byte " << i;
    EXPECT_EQ(tvwire::get_u32(&d[32]), 2u);
    EXPECT_EQ(d[32], 2);  // little-endian
    EXPECT_EQ(tvwire::get_u32(&d[36]), 1u);
    EXPECT_EQ(d[40], 0xA0);
    EXPECT_EQ(d[55], 0xAF);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[56])), "TV");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[152])), "V");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[248])), "M1");
    EXPECT_EQ(d[343], 0);

    // Decoding gives back the header fields as well as every field that was set.
    auto back = play::decode(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version_flags, 0x03);
    EXPECT_EQ(back->micro, 16);
    EXPECT_EQ(back->type, uint32_t{play::kSendInfo});
    EXPECT_EQ(back->info_flags, uint32_t{play::kInfoLevel2});
    EXPECT_EQ(back->uuid, m.uuid);
    EXPECT_EQ(back->name, "TV");
    EXPECT_EQ(back->vendor, "V");
    EXPECT_EQ(back->model, "M1");
}

TEST(PlayCodec, TextsAreBounded)
{
    // A 200-character name is cut to 95 bytes plus its zero. The next field must stay untouched.
    play::Message m;
    m.name = std::string(200, 'n');
    play::Datagram d = play::encode(m);
    EXPECT_EQ(d[56 + 94], 'n');
    EXPECT_EQ(d[56 + 95], 0);  // cut to 95 bytes and terminated
    EXPECT_EQ(d[152], 0);      // the vendor field is untouched
    EXPECT_EQ(play::decode(d)->name, std::string(95, 'n'));

    // A peer's text without its zero is read to the end of its field only.
    std::memset(&d[56], 'x', 3 * play::kTextSize);
    // All three text fields are filled with 'x' and no zero. Each text is still read only to the
    // end of its own 96-byte field, not into the next one.
    auto back = play::decode(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, std::string(96, 'x'));
    EXPECT_EQ(back->vendor, std::string(96, 'x'));
    EXPECT_EQ(back->model, std::string(96, 'x'));
}

TEST(PlayCodec, OnlyWholeDatagrams)
{
    // Only exactly 344 bytes decode: 343, 0 and 345 bytes are all rejected.
    play::Datagram d = play::encode(play::Message{});
    EXPECT_FALSE(play::decode(std::span<const uint8_t>(d.data(), 343)));
    EXPECT_FALSE(play::decode(std::span<const uint8_t>(d.data(), 0)));
    std::vector<uint8_t> longer(d.begin(), d.end());
    longer.push_back(0);
    EXPECT_FALSE(play::decode(longer));
    EXPECT_TRUE(play::decode(d));
}

// --- the message this client sends -------------------------------------------

// Reads DirectFB's configuration from DFBARGS alone (no files: HOME and the
// system folder are an empty temporary folder).
class OwnPlayer : public ::testing::Test {
protected:
    // Makes a fresh empty temporary folder serve as both HOME and the system folder, so DFBARGS is
    // the only configuration source. The reset clears anything an earlier test stored.
    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "tvlink-player-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in templ's own buffer, so templ holds the created path
        // afterwards.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        setenv("HOME", dir_.c_str(), 1);
        tvlink::config_reset_for_tests();
        tvlink::config_set_sysconfdir_for_tests(dir_.c_str());
    }
    // Undoes SetUp. Passing nullptr clears the system-folder override.
    void TearDown() override
    {
        unsetenv("DFBARGS");
        tvlink::config_reset_for_tests();
        tvlink::config_set_sysconfdir_for_tests(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // Sets DFBARGS and runs DirectFB's init with an argv of only "prog".
    static DirectResult configure(const char *dfbargs)
    {
        setenv("DFBARGS", dfbargs, 1);
        int argc = 1;
        char prog[] = "prog";
        char *args[] = {prog, nullptr};
        char **argv = args;
        return tvlink::dfb_config_init(&argc, &argv);
    }
    std::string dir_;
};

// With empty DFBARGS the player is "Unnamed Player" with an empty vendor and model. Two calls give
// different uuids, so without player-uuid a new one is made on each call.
TEST_F(OwnPlayer, UnnamedWithAFreshUuidByDefault)
{
    ASSERT_EQ(configure(""), DR_OK);
    const play::Message a = tvlink::discover_message();
    const play::Message b = tvlink::discover_message();
    EXPECT_EQ(a.type, uint32_t{play::kDiscover});
    EXPECT_EQ(a.name, "Unnamed Player");
    EXPECT_EQ(a.vendor, "");
    EXPECT_EQ(a.model, "");
    EXPECT_NE(a.uuid, b.uuid);
}

TEST_F(OwnPlayer, ThePlayerOptionsNameIt)
{
    // The uuid text has 19 characters. Only the first 15 go into the 16-byte uuid field, followed
    // by a zero.
    ASSERT_EQ(configure("player-name=Den desk,player-vendor=Home,player-model=K1,player-uuid=0123456789abcdefXYZ"),
              DR_OK);
    const play::Datagram d = play::encode(tvlink::discover_message());
    EXPECT_EQ(tvwire::get_u32(&d[32]), uint32_t{play::kDiscover});
    // The uuid is the text, cut to 15 characters and its zero.
    const uint8_t uuid[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 0};
    EXPECT_EQ(std::memcmp(&d[40], uuid, sizeof uuid), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[56])), "Den desk");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[152])), "Home");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[248])), "K1");

    // The same uuid every time; a short one is padded with zeros.
    EXPECT_EQ(tvlink::discover_message().uuid, tvlink::discover_message().uuid);
    // Reset before reconfiguring. The name then falls back to "Unnamed Player", showing the
    // earlier player-name is gone.
    tvlink::config_reset_for_tests();
    ASSERT_EQ(configure("player-uuid=ab"), DR_OK);
    // Aggregate initialization zero-fills the 14 bytes after 'a' and 'b'.
    const play::Uuid short_uuid{'a', 'b'};
    EXPECT_EQ(tvlink::discover_message().uuid, short_uuid);
    EXPECT_EQ(tvlink::discover_message().name, "Unnamed Player");
}

// --- namespaces -------------------------------------------------------------

enum class Responder { Answers, NoiseThenAnswers, EchoesCallerUuid, ReportsCaller };

// A television's player: answers each DISCOVER of another player with a
// SENDINFO to the sender's address at port 2323.
void respond(Responder mode)
{
    // Runs in namespace B for four seconds. It polls in 100 ms slices, so it stops on time even
    // when nothing arrives.
    const int fd = netns::player_socket();
    play::Message own;
    own.type = play::kSendInfo;
    own.uuid.fill(0x5A);
    own.name = "Television";
    for (auto end = Clock::now() + std::chrono::seconds(4); Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t buf[play::kMessageSize];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        // A failed recvfrom becomes a length of zero, which decode rejects like any short
        // datagram.
        auto msg = play::decode({buf, n > 0 ? static_cast<size_t>(n) : 0});
        // Skips anything that is not a DISCOVER, including its own DISCOVER bearing its own uuid.
        if (!msg || msg->type != play::kDiscover || msg->uuid == own.uuid)
            continue;
        if (mode == Responder::ReportsCaller) {
            // Reports the caller on raw stdout, which the parent reads back through finish(). The
            // uuid is taken up to its first zero byte, and a failed write exits with a distinct
            // status.
            const std::string seen = "caller=" + msg->name + "|" + msg->vendor + "|" + msg->model + "|" +
                                     std::string(reinterpret_cast<const char *>(msg->uuid.data())) + "\n";
            if (write(1, seen.data(), seen.size()) < 0)
                _exit(96);
        }
        sockaddr_in to = from;
        // The reply goes to the sender's address but to play::kPort, not the port the DISCOVER
        // came from.
        to.sin_port = htons(play::kPort);
        auto send = [&](const void *data, size_t size) {
            sendto(fd, data, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        };
        if (mode == Responder::NoiseThenAnswers) {
            // Before the real answer it sends the first 100 bytes of what it received, then a
            // DISCOVER carrying its own uuid. Discovery must skip both.
            send(buf, 100);  // a short datagram
            play::Message other = own;
            other.type = play::kDiscover;  // not an answer
            send(play::encode(other).data(), play::kMessageSize);
        }
        play::Message answer = own;
        // The answer carries the caller's own uuid, which the caller must treat as its own message
        // and ignore.
        if (mode == Responder::EchoesCallerUuid)
            answer.uuid = msg->uuid;
        send(play::encode(answer).data(), play::kMessageSize);
    }
    close(fd);
}

class DiscoveryNetns : public netns::TwoNamespaces {
protected:
    DiscoveryNetns() : TwoNamespaces("tvdisc") {}

    // Discovery from namespace A; "<result> <host>" and the log lines.
    // `dfbargs`: DirectFB's configuration there (read with no files).
    std::string discover_from_a(const char *dfbargs = nullptr)
    {
        // Runs discovery in a child inside namespace A. If dfbargs is given, the child first
        // configures DirectFB from it with an empty temporary HOME. Exit statuses 95 and 94 mark
        // setup failures, so only a clean exit 0 passes the check below.
        Child c = spawn_in(a_, [dfbargs] {
            if (dfbargs) {
                char dir[] = "/tmp/tvlink-player-XXXXXX";
                if (!mkdtemp(dir))
                    _exit(95);
                setenv("HOME", dir, 1);
                setenv("DFBARGS", dfbargs, 1);
                tvlink::config_reset_for_tests();
                tvlink::config_set_sysconfdir_for_tests(dir);
                int argc = 1;
                char prog[] = "prog";
                char *args[] = {prog, nullptr};
                char **argv = args;
                const DirectResult r = tvlink::dfb_config_init(&argc, &argv);
                // The folder was never written to, so rmdir removes it.
                rmdir(dir);
                if (r != DR_OK)
                    _exit(94);
            }
            std::string host;
            DirectResult r = tvlink::discover_television(&host);
            std::printf("result=%d host=%s\n", static_cast<int>(r), host.c_str());
            std::fflush(stdout);
        });
        EXPECT_GT(c.pid, 0);
        int status = 0;
        // Waits up to six seconds for the child and returns its output.
        std::string out = finish(c, std::chrono::seconds(6), &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        return out;
    }
};

struct NetCase {
    const char *name;
    Responder responder;
    const char *expected;  // substring of the discovering side's output
};

class DiscoveryTable : public DiscoveryNetns, public ::testing::WithParamInterface<NetCase> {};

TEST_P(DiscoveryTable, FromAnotherNamespace)
{
    const NetCase &c = GetParam();
    // The responder starts in namespace B. wait_ready runs before discovery so the first DISCOVER
    // is not lost.
    Child responder = spawn_in(b_, [mode = c.responder] { respond(mode); });
    ASSERT_GT(responder.pid, 0);
    ASSERT_TRUE(wait_ready(responder, std::chrono::seconds(3))) << "responder did not start";
    const auto start = Clock::now();
    const std::string out = discover_from_a();
    const auto took = Clock::now() - start;
    int status = 0;
    // The responder's output and status are not checked in this test.
    finish(responder, std::chrono::milliseconds(0), &status);
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    // Discovery must give up or succeed within four seconds, including when the only answer is
    // ignored.
    EXPECT_LT(took, std::chrono::seconds(4));
}

// In the own_uuid_ignored case the failure message comes first, then the printed result code with
// an empty host.
INSTANTIATE_TEST_SUITE_P(
    Discovery, DiscoveryTable,
    ::testing::Values(NetCase{"answer", Responder::Answers, "result=0 host=10.213.0.2\n"},
                      NetCase{"noise_then_answer", Responder::NoiseThenAnswers, "result=0 host=10.213.0.2\n"},
                      NetCase{"own_uuid_ignored", Responder::EchoesCallerUuid,
                              "(!) Voodoo/Play: Did not find any other player!\nresult=30 host=\n"}),
    [](const testing::TestParamInfo<NetCase> &info) { return std::string(info.param.name); });

TEST_F(DiscoveryNetns, TheTelevisionSeesThePlayerTheConfigurationNames)
{
    Child responder = spawn_in(b_, [] { respond(Responder::ReportsCaller); });
    ASSERT_GT(responder.pid, 0);
    ASSERT_TRUE(wait_ready(responder, std::chrono::seconds(3))) << "responder did not start";
    const std::string out =
        discover_from_a("player-name=Study,player-vendor=Kestrel,player-model=Desk 2,player-uuid=study-pc");
    int status = 0;
    // Gives the responder 500 ms so its "caller=" line can be collected.
    const std::string seen = finish(responder, std::chrono::milliseconds(500), &status);
    EXPECT_NE(out.find("result=0 host=10.213.0.2\n"), std::string::npos) << out;
    // The television receives all four configured values, and the uuid text arrives whole.
    EXPECT_NE(seen.find("caller=Study|Kestrel|Desk 2|study-pc\n"), std::string::npos) << seen;
}

// With no responder in namespace B, discovery prints the same failure as when the only answer
// carries the caller's own uuid.
TEST_F(DiscoveryNetns, NobodyThere)
{
    const std::string out = discover_from_a();
    EXPECT_NE(out.find("(!) Voodoo/Play: Did not find any other player!\nresult=30 host=\n"), std::string::npos) << out;
}

}  // namespace
