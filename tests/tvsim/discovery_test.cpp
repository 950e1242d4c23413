// Discovery answers, inside a network namespace of the test's own: the
// program moves into a fresh namespace (loopback only) before anything else
// runs, so nothing it sends can leave the machine.
#include <tvsim.h>

#include <play.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace {

namespace play = tvwire::play;

std::string g_no_namespace;  // why the tests cannot run; empty when they can

// A fresh network namespace whose loopback is up.
std::string enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) return std::string("cannot create a network namespace: ") + std::strerror(errno);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0 &&
                    (req.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &req) == 0);
    std::string err = up ? "" : std::string("cannot bring up loopback: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return err;
}

// A player socket on 127.0.0.2:2323: answers to that address reach it, not the simulator's 0.0.0.0:2323.
class Peer {
public:
    Peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = address("127.0.0.2");
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ADD_FAILURE() << "bind: " << std::strerror(errno);
        uuid_.fill(0x5A);
    }
    ~Peer() { close(fd_); }
    void send(const std::vector<uint8_t> &bytes) {
        sockaddr_in to = address("127.0.0.1");
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    void send(uint32_t type, const play::Uuid &uuid) {
        play::Message m;
        m.type = type;
        m.uuid = uuid;
        m.name = "test player";
        const auto d = play::encode(m);
        send(std::vector<uint8_t>(d.begin(), d.end()));
    }
    void discover() { send(play::kDiscover, uuid_); }
    std::optional<play::Message> receive(int timeout_ms = 2000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        uint8_t buf[play::kMessageSize + 1];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return play::decode({buf, static_cast<size_t>(n)});
    }

private:
    static sockaddr_in address(const char *ip) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(play::kPort);
        inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    }
    int fd_ = -1;
    play::Uuid uuid_{};
};

class SimDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_no_namespace.empty()) GTEST_SKIP() << g_no_namespace;
    }
};

TEST_F(SimDiscovery, AnswersADiscoverWithItsInfoAtPort2323) {
    tvsim::Options o;
    o.discoverable = true;
    tvsim::Simulator sim(o);
    Peer peer;
    peer.discover();
    auto info = peer.receive();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, play::kSendInfo);
    EXPECT_EQ(info->version_flags, play::kVersionFlags);
    EXPECT_EQ(info->name, "tvsim");
    const play::Uuid sim_uuid = info->uuid;

    // Ignored: its own uuid, a SENDINFO, a short datagram; the next DISCOVER is answered again.
    peer.send(play::kDiscover, sim_uuid);
    peer.send(play::kSendInfo, play::Uuid{});
    peer.send(std::vector<uint8_t>(100, 1));
    EXPECT_FALSE(peer.receive(200));
    peer.discover();
    info = peer.receive();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->uuid, sim_uuid);
}

TEST_F(SimDiscovery, OffByDefault) {
    tvsim::Simulator sim;
    Peer peer;
    peer.discover();
    EXPECT_FALSE(peer.receive(200));
}

}  // namespace

int main(int argc, char **argv) {
    // Before any thread exists, so that every thread lives in the namespace.
    g_no_namespace = enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
