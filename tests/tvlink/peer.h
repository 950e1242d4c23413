// peer.h - the television's end of a test connection, read message by message.
#pragma once

#include <gtest/gtest.h>

#include <wire.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

// Reads and writes whole messages on a connected socket; every wait is bounded.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { close_now(); }

    void close_now()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void write(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    void answer(const tvwire::Message &request, uint32_t result, uint32_t new_instance = 0)
    {
        auto m = tvwire::Builder::response(request.serial, result, new_instance).finish();
        tvwire::set_serial(m, next_serial_++);
        write(m);
    }

    // The next message, or nullopt when none arrives within the wait
    // (or the connection has closed).
    // The bytes of the latest message read (with its stream padding).
    const std::vector<uint8_t> &last_bytes() const { return held_; }

    std::optional<tvwire::Message> read(int timeout_ms = 5000)
    {
        for (;;) {
            consume();
            auto r = tvwire::decode(buf_);
            if (r.status == tvwire::DecodeStatus::Ok) {
                held_ = std::vector<uint8_t>(buf_.begin(), buf_.begin() + static_cast<long>(r.consumed));
                pending_ = r.consumed;
                return tvwire::decode(held_).message;
            }
            if (r.status == tvwire::DecodeStatus::Malformed)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                return std::nullopt;
            uint8_t chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                eof_ = true;
                return std::nullopt;
            }
            buf_.insert(buf_.end(), chunk, chunk + n);
        }
    }

    bool saw_eof(int timeout_ms = 5000)
    {
        while (!eof_ && read(timeout_ms)) {
        }
        return eof_;
    }

private:
    void consume()
    {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pending_));
        pending_ = 0;
    }
    int fd_;
    std::vector<uint8_t> buf_, held_;
    size_t pending_ = 0;
    uint32_t next_serial_ = 0;
    bool eof_ = false;
};

