// A loopback port that is bound but not listening: every connection to it is
// refused, and holding it bound keeps anything else from listening there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace keytest {

class RefusingPort {
public:
    RefusingPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        remote_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~RefusingPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    bool ok() const { return fd_ >= 0; }
    // "127.0.0.1:<port>", empty when no port could be bound.
    const std::string &remote() const { return remote_; }

private:
    int fd_ = -1;
    std::string remote_;
};

}  // namespace keytest
