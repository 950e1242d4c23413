// Feeds arbitrary bytes, as the television would send them, into a live
// client connection over a socket pair. When the first byte is odd, one
// local instance (number 1) is registered and reads every block it is
// handed, so requests addressed to it run the listener path on the
// connection's threads; when it is even, no listener is registered and a
// caller waiting for an answer reads the input itself (until a request
// starts the threads). The rest exercises response matching, error answers
// and the malformed-input shutdown.
#include <connection.h>
#include <direct.h>

#include <sys/socket.h>
#include <unistd.h>

#include "../support/eventually.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

class Reader : public tvlink::LocalInstance {
public:
    DirectResult dispatch(const tvwire::Message &m) override
    {
        unsigned sum = 0;
        for (const auto &b : m.blocks)
            for (uint8_t byte : b.payload)
                sum += byte;
        sink_.fetch_add(sum, std::memory_order_relaxed);
        return m.method == 0 ? DR_OK : DR_NOSUCHMETHOD;
    }

private:
    std::atomic<unsigned> sink_{0};  // keeps the reads
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    direct_config->quiet = DMT_ALL;  // the connection's error lines would only slow the run
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    tvlink::Connection *conn = tvlink::Connection::adopt_for_tests(sv[0], "fuzz");
    const bool listener = size == 0 || (data[0] & 1);
    std::thread caller;
    if (listener) {
        conn->register_local(std::make_shared<Reader>());
    } else {
        // Calls until the input has ended (each answered one reads on). A
        // 21 may be the peer's own answer: only the connection tells
        // whether it has ended.
        caller = std::thread([conn] {
            for (int i = 0; i < 8192; ++i) {
                auto msg = tvwire::Builder::request(1, 1, tvwire::kRespond);
                tvlink::Reply reply;
                if (conn->call(msg, &reply) == DR_DESTROYED && conn->has_ended())
                    break;
            }
        });
    }
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
    if (caller.joinable())
        caller.join();
    // The connection must notice the end of its input.
    if (!eventually([conn] { return conn->has_ended(); }, std::chrono::seconds(10)))
        std::abort();
    conn->release();
    tvlink::Connection::join_closed_for_tests();  // each input leaves nothing behind
    ::close(sv[1]);
    return 0;
}
