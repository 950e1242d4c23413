/*
 * Answers discovery broadcasts on UDP port 2323 with one fixed SENDINFO datagram, from a
 * background thread. The constructor draws a random uuid, binds the socket, opens a wake pipe and
 * only then starts run(). The destructor writes one byte to that pipe so the blocked poll returns,
 * joins the thread and closes the descriptors. run() encodes its answer once, then decodes each
 * datagram and replies only to a DISCOVER carrying another uuid, unicast to the sender's address
 * at port 2323. The random uuid is what lets it ignore its own broadcasts echoed back on the same
 * port.
 */
#include "discovery_responder.h"

#include <play.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace tvsim {

namespace play = tvwire::play;

DiscoveryResponder::DiscoveryResponder() {
    std::random_device rd;
    // random_device yields an unsigned int; only its low byte is kept for each uuid byte.
    for (auto &b : uuid_) b = static_cast<uint8_t>(rd());

    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "discovery socket");
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(play::kPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // The pipe is created only after a successful bind because of the short-circuit; a failure in
    // either path closes the socket before throwing.
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        const int saved = errno;
        close(fd_);
        throw std::system_error(saved, std::generic_category(), "cannot bind UDP port 2323 for discovery");
    }
    // The thread starts last, once every descriptor it polls exists.
    thread_ = std::thread([this] { run(); });
}

DiscoveryResponder::~DiscoveryResponder() {
    const char byte = 1;
    // The write is retried after a signal so the wake byte surely arrives; without it join() could
    // wait forever on a thread blocked in poll.
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void DiscoveryResponder::run() {
    play::Message info;
    info.type = play::kSendInfo;
    info.uuid = uuid_;
    info.name = "tvsim";
    info.vendor = "tvsim";
    info.model = "television simulator";
    const play::Datagram answer = play::encode(info);

    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // An interrupted poll leaves every revents 0, so the loop simply polls again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Any event on the wake pipe ends the thread, even while a datagram is waiting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // One byte more than a valid datagram, so a longer datagram is not cut to 344 bytes and
        // accepted; decode() then rejects its length.
        uint8_t buf[play::kMessageSize + 1];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT keeps a datagram that vanished between poll and recvfrom from blocking the
        // thread where the wake pipe cannot reach it.
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0 || from.sin_family != AF_INET) continue;
        const auto msg = play::decode({buf, static_cast<size_t>(n)});
        // Our own datagrams and anything but a DISCOVER are ignored.
        if (!msg || msg->type != play::kDiscover || msg->uuid == uuid_) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(play::kPort);  // the player's port, not the datagram's source port
        to.sin_addr = from.sin_addr;
        sendto(fd_, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
}

}  // namespace tvsim
