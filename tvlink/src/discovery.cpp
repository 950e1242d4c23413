// discovery.cpp - finding a television by UDP broadcast.
//
// The client acts as a player (by default "Unnamed Player" with a fresh
// random uuid; DirectFB's "player-*" options say otherwise): it binds port
// 2323, broadcasts a DISCOVER on every interface and takes the first SENDINFO
// of another player as the television's address.
#include "discovery.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "guard.h"
#include "log.h"

namespace tvlink {
namespace {

namespace play = tvwire::play;
using Clock = std::chrono::steady_clock;

// Each round broadcasts once and then waits kFirstWait plus kSecondWait, 20 + 100 = 120 ms, so the
// whole search ends after about 1.2 s with no answer.
constexpr int kRounds = 10;
constexpr int kMaxInterfaces = 16;
// The two waits are only ever added together into the single deadline of a round; nothing waits on
// either one alone.
constexpr auto kFirstWait = std::chrono::milliseconds(20);
constexpr auto kSecondWait = std::chrono::milliseconds(100);

// Owns one IPv4 UDP descriptor and closes it on destruction; a failed socket() leaves fd_
// negative, which callers must check through fd(). Copying is deleted so the descriptor is closed
// exactly once.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Every byte of the uuid takes only the low 8 bits of its own random_device draw.
play::Uuid random_uuid()
{
    std::random_device rd;
    play::Uuid uuid;
    for (auto &b : uuid)
        b = static_cast<uint8_t>(rd());
    return uuid;
}

// The broadcast address of every configured interface, or its peer address
// when it has none (point-to-point links, loopback).
std::vector<in_addr> broadcast_addresses(int fd)
{
    std::vector<in_addr> out;
    // SIOCGIFCONF writes at most kMaxInterfaces records into this stack array, so any interfaces
    // beyond that are never broadcast to.
    ifreq reqs[kMaxInterfaces];
    ifconf conf{};
    conf.ifc_len = sizeof reqs;
    conf.ifc_req = reqs;
    if (::ioctl(fd, SIOCGIFCONF, &conf) < 0)
        return out;
    // ifc_len comes back as the bytes actually written, so three interfaces give 3 * sizeof(ifreq)
    // and a count of 3; the loop caps it at kMaxInterfaces as well.
    int count = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < count && i < kMaxInterfaces; ++i) {
        ifreq req{};
        // Each query gets a fresh ifreq that carries only the name, because every ioctl overwrites
        // the union that holds the flags and addresses.
        std::memcpy(req.ifr_name, reqs[i].ifr_name, IFNAMSIZ);
        if (::ioctl(fd, SIOCGIFFLAGS, &req) < 0)
            continue;
        // An interface without IFF_BROADCAST gives the address of its far end instead, so a
        // point-to-point peer still receives the DISCOVER.
        unsigned long request = (req.ifr_flags & IFF_BROADCAST) ? SIOCGIFBRDADDR : SIOCGIFDSTADDR;
        // An interface whose query fails or whose address is not IPv4 is skipped, and the scan
        // goes on with the next one.
        if (::ioctl(fd, request, &req) < 0 || req.ifr_addr.sa_family != AF_INET)
            continue;
        sockaddr_in addr;
        std::memcpy(&addr, &req.ifr_addr, sizeof addr);
        out.push_back(addr.sin_addr);
    }
    return out;
}

void broadcast(int fd, const play::Datagram &discover)
{
    // Send failures are ignored, so one bad interface does not stop the others; only the wait that
    // follows decides success.
    for (const in_addr &address : broadcast_addresses(fd)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(play::kPort);
        to.sin_addr = address;
        ::sendto(fd, discover.data(), discover.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to);
    }
}

// Reads datagrams until `deadline`; true (and *host set) at the first
// SENDINFO from a player other than `self`.
bool wait_for_answer(int fd, const play::Uuid &self, Clock::time_point deadline, std::string *host)
{
    for (;;) {
        // The time left is recomputed on every pass, so rejected datagrams never stretch a round
        // past its deadline; a deadline already passed gives 0, a poll that does not block.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        // A signal that interrupts poll restarts the wait with the remaining time.
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout (0) or any other poll error ends this round without an answer.
        if (ready <= 0)
            return false;
        // The buffer is one byte larger than a message, so an oversized datagram is not cut down
        // to exactly kMessageSize before decode sees it.
        uint8_t buf[play::kMessageSize + 1];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT keeps a read from blocking if the datagram is gone after poll; that failure
        // just loops back to poll.
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
            continue;
        auto message = play::decode({buf, static_cast<size_t>(n)});
        // Our own DISCOVER also arrives on the bound port, and the uuid comparison drops it,
        // together with undecodable datagrams and every message type other than SENDINFO.
        if (!message || message->uuid == self || message->type != play::kSendInfo || from.sin_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text))
            continue;
        *host = text;
        return true;
    }
}

DirectResult find_television(std::string *host)
{
    Socket sock;
    if (sock.fd() < 0) {
        log_perror(errno, "Voodoo/Play: Could not create the UDP socket!\n");
        return DR_FAILURE;
    }
    // SO_REUSEADDR lets other sockets on this host share port 2323, and SO_BROADCAST is needed
    // before sendto will accept a broadcast address; both return values are ignored.
    int one = 1;
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(play::kPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding to play::kPort is what lets this socket receive datagrams sent to that port from
    // other players.
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0) {
        log_perror(errno, "Voodoo/Play: Could not bind to UDP port %d!\n", play::kPort);
        return DR_FAILURE;
    }

    // The message is built and encoded once, so every round resends identical bytes with the same
    // uuid, and the self-filter matches in every round.
    const play::Message own = discover_message();
    const play::Datagram discover = play::encode(own);

    for (int round = 0; round < kRounds; ++round) {
        broadcast(sock.fd(), discover);
        // The first accepted SENDINFO ends the search at once; later answers are never read.
        if (wait_for_answer(sock.fd(), own.uuid, Clock::now() + kFirstWait + kSecondWait, host))
            return DR_OK;
    }
    direct_messages_error("Voodoo/Play: Did not find any other player!\n");
    return DR_ITEMNOTFOUND;
}

}  // namespace

play::Message discover_message()
{
    const PlayerIdentity player = player_identity();
    play::Message own;
    own.type = play::kDiscover;
    // An empty configured uuid means a fresh random one for this call.
    if (player.uuid.empty()) {
        own.uuid = random_uuid();
    } else {
        // The configured string goes into a zero-filled uuid, cut to kUuidSize - 1 bytes so the
        // last byte stays zero; a shorter string is padded with zeros.
        own.uuid.fill(0);
        std::copy_n(player.uuid.begin(), std::min(player.uuid.size(), play::kUuidSize - 1), own.uuid.begin());
    }
    own.name = player.name;
    own.vendor = player.vendor;
    own.model = player.model;
    return own;
}

// guarded turns a bad_alloc into DR_NOLOCALMEMORY and any other exception into DR_FAILURE, each
// with one error line, which is what lets this function be noexcept.
DirectResult discover_television(std::string *host) noexcept
{
    return guarded("Voodoo/Play", [&] { return find_television(host); });
}

}  // namespace tvlink
