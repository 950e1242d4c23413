// raw_client.h - a bare Voodoo peer for the simulator's tests: writes bytes to
// a loopback socket and reads whole messages back. Every read is bounded.
#pragma once

#include <wire.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvsim_test {

// One received message, copied out of the stream.
struct Msg {
    tvwire::MsgType type = tvwire::MsgType::Super;
    uint32_t size = 0, serial = 0;
    uint32_t instance = 0, method = 0, flags = 0;         // request
    uint32_t request = 0, result = 0, new_instance = 0;  // response
    struct Block {
        tvwire::BlockType type;
        std::vector<uint8_t> payload;
    };
    std::vector<Block> blocks;
    std::vector<uint8_t> raw;  // the message as it was on the stream, padding included
};

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out(ws.size() * 4);
    size_t i = 0;
    for (uint32_t w : ws) tvwire::put_u32(out.data() + 4 * i++, w);
    return out;
}

class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            throw std::runtime_error("cannot connect to the simulator");
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void send_raw(const std::vector<uint8_t> &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;  // the simulator may have closed; the test looks at what comes back
            off += static_cast<size_t>(n);
        }
    }
    // Stamps the next serial and sends; returns the serial used.
    uint32_t send(tvwire::Builder b) {
        auto bytes = b.finish();
        tvwire::set_serial(bytes, serial_);
        send_raw(bytes);
        return serial_++;
    }
    uint32_t super(const std::string &name) { return send(tvwire::Builder::super(name)); }

    // The next whole message, or nullopt on end of stream or timeout.
    std::optional<Msg> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto r = tvwire::decode(buf_);
            if (r.status == tvwire::DecodeStatus::Malformed) throw std::runtime_error("simulator sent a malformed message");
            if (r.status == tvwire::DecodeStatus::Ok) {
                Msg m = copy(r.message);
                m.raw.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(r.consumed));
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(r.consumed));
                return m;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }
    // The next n bytes of the stream, undecoded (fewer on end of stream or timeout).
    std::vector<uint8_t> read_bytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buf_.size() < n && fill(deadline)) {
        }
        const size_t k = std::min(n, buf_.size());
        std::vector<uint8_t> out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k));
        return out;
    }
    // A response; fails the read when something else arrives.
    Msg response(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto m = read(timeout);
        if (!m) throw std::runtime_error("no response from the simulator");
        if (m->type != tvwire::MsgType::Response) throw std::runtime_error("expected a response");
        return *m;
    }
    // True when the simulator closed the stream (within the timeout) without sending anything more.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        return eof_ && buf_.empty();
    }
    // True when nothing arrives within `quiet`.
    bool silent_for(std::chrono::milliseconds quiet) {
        pollfd p{fd_, POLLIN, 0};
        return buf_.empty() && poll(&p, 1, static_cast<int>(quiet.count())) == 0;
    }

private:
    static Msg copy(const tvwire::Message &in) {
        Msg m;
        m.type = in.type;
        m.size = in.size;
        m.serial = in.serial;
        m.instance = in.instance;
        m.method = in.method;
        m.flags = in.flags;
        m.request = in.request;
        m.result = in.result;
        m.new_instance = in.new_instance;
        for (auto &b : in.blocks) m.blocks.push_back({b.type, {b.payload.begin(), b.payload.end()}});
        return m;
    }
    // Reads more bytes; false on end of stream or when the deadline passed.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        uint8_t chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.insert(buf_.end(), chunk, chunk + n);
        return true;
    }

    int fd_ = -1;
    uint32_t serial_ = 0;
    bool eof_ = false;
    std::vector<uint8_t> buf_;
};

}  // namespace tvsim_test
