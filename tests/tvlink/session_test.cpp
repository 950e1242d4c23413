// A whole session, byte for byte, against a scripted television on a
// loopback socket: the key remote's IDiVine and one platform module's
// IFusionDale / IComa / IComaComponent on the one shared connection.
#include <gtest/gtest.h>

#include <divine.h>
#include <fusiondale.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "peer.h"
#include "testbytes.h"
#include "testenv.h"

namespace {

// Listening socket that main binds to a loopback port before any test runs; accept_one waits on it
// for the client's connection.
int g_listen_fd = -1;

// Joins the parts in the order given, so an expected message can be built from its head, its
// blocks and the terminator.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A STRING block as it must look: type 6, length with the zero, the text, zero padding.
std::vector<uint8_t> string_block(const std::string &s)
{
    // Worked example: "IPC_plfapiinfra" has 15 characters, so the length word is 16 and the block
    // is 8 + 15 + 1 = 24 bytes, already a multiple of 4. "CPlatformApiInfrastructure" has 26
    // characters, so the length is 27 and 35 bytes are padded to 36.
    auto out = words_le({6, static_cast<uint32_t>(s.size() + 1)});
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

// The fixed part of a request: size, serial, type 1, instance, method, flags.
std::vector<uint8_t> request_head(uint32_t size, uint32_t serial, uint32_t instance, uint32_t method,
                                  uint32_t flags)
{
    // The size counts the whole message, terminator included. For example, 52 = 24 for this head +
    // 24 for the "IPC_plfapiinfra" block + 4 for the terminator. The flags are 1 where the client
    // waits for an answer and 0 for the releases.
    return words_le({size, serial, 1, instance, method, flags});
}

int accept_one()
{
    // The wait is bounded to 5 s, so a client that never connects gives -1 and fails the ASSERT in
    // the television thread instead of hanging it.
    pollfd p{g_listen_fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
        return -1;
    return accept4(g_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Filled by on_notification and read by the test body. The mutex and the done flag let the body
// wait a bounded time for the callback.
struct Notified {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint8_t> block;
    bool done = false;
};

void on_notification(void *ctx, void *arg)
{
    auto *n = static_cast<Notified *>(ctx);
    const auto *p = static_cast<const uint8_t *>(arg);
    std::lock_guard lock(n->mutex);
    // Copies ComaNotificationSize(arg) bytes, so the payload is still there after the callback
    // returns.
    n->block.assign(p, p + ComaNotificationSize(arg));
    n->done = true;
    n->cv.notify_all();
}

// A zero word closes every request in the expected bytes.
const std::vector<uint8_t> kTerminator = words_le({0});

// The television thread checks each request byte for byte, in the order the client sends them.
// Each answer's new instance becomes the target of the next calls: 1 for IDiVine, 2 for the
// framework, 3 for the Coma and 4 for the component.
TEST(Session, ByteForByte)
{
    std::thread tv([] {
        const int fd = accept_one();
        ASSERT_GE(fd, 0);
        Peer peer(fd);

        auto m = peer.read();
        ASSERT_TRUE(m);
        EXPECT_EQ(peer.last_bytes(), hex("14000000 00000000 00000000 49446956696e6500"));
        // Instance 1 is the one the SendEvent request below addresses (request_head(108, 1, 1,
        // ...)).
        peer.answer(*m, 0, 1);

        m = peer.read();
        ASSERT_TRUE(m);
        EXPECT_EQ(peer.last_bytes(),
                  cat({request_head(108, 1, 1, 3, 1), words_le({4, 72}),
                       words_le({1, 2, 0, 0x28, 0, 0, 0x0300000c, 0, 0xF00B, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                       kTerminator}));
        peer.answer(*m, 0);

        m = peer.read();
        ASSERT_TRUE(m);
        EXPECT_EQ(peer.last_bytes(), hex("18000000 02000000 00000000 4946757369 6f6e44616c6500"));
        peer.answer(*m, 0, 2);

        m = peer.read();
        ASSERT_TRUE(m);
        EXPECT_EQ(peer.last_bytes(),
                  cat({request_head(52, 3, 2, 5, 1), string_block("IPC_plfapiinfra"), kTerminator}));
        peer.answer(*m, 0, 3);

        m = peer.read();
        ASSERT_TRUE(m);
        EXPECT_EQ(peer.last_bytes(), cat({request_head(76, 4, 3, 4, 1), string_block("CPlatformApiInfrastructure"),
                                          words_le({3, 4, 0}), kTerminator}));
        peer.answer(*m, 0, 4);

        m = peer.read();  // Listen: UINT notification, ID of the client's listener
        ASSERT_TRUE(m);
        EXPECT_EQ(peer.last_bytes(), cat({request_head(52, 5, 4, 8, 1), words_le({3, 4, 2, 1, 4, 1}), kTerminator}));
        peer.answer(*m, 0);

        m = peer.read();  // Call: UINT method, UINT length, ODATA
        ASSERT_TRUE(m);
        EXPECT_EQ(peer.last_bytes(), cat({request_head(68, 6, 4, 5, 1), words_le({3, 4, 58, 3, 4, 8, 5, 8}),
                                          words_le({0, 0xabcd}), kTerminator}));
        // Written by hand because it carries data words and an int32 result. Serials 6 and 7
        // follow the six answers already sent with serials 0 to 5.
        auto reply = tvwire::Builder::response(6, 0, 0).data(words_le({7, 0x1234})).int32(5).finish();
        tvwire::set_serial(reply, 6);
        peer.write(reply);

        // A notification to the client's listener 1.
        auto note = tvwire::Builder::request(1, 0, 0).data(words_le({0xdeadbeef, 3, 4})).finish();
        tvwire::set_serial(note, 7);
        peer.write(note);

        m = peer.read();  // Unlisten
        ASSERT_TRUE(m);
        EXPECT_EQ(peer.last_bytes(), cat({request_head(40, 7, 4, 10, 1), words_le({3, 4, 2}), kTerminator}));
        peer.answer(*m, 0);

        // Release of component, Coma and framework: no answer asked for.
        for (uint32_t i = 0; i < 3; ++i) {
            m = peer.read();
            ASSERT_TRUE(m);
            // The releases come as serials 8, 9 and 10, to instances 4, 3 and 2, which is the
            // order of the client's Release calls below.
            EXPECT_EQ(peer.last_bytes(), cat({request_head(28, 8 + i, 4 - i, 2, 0), kTerminator}));
        }
        // The IDiVine release sends nothing and closes the connection.
        EXPECT_TRUE(peer.saw_eof());
    });

    IDiVine *divine = nullptr;
    ASSERT_EQ(DiVineCreate(&divine), DR_OK);
    DFBInputEvent ev{};
    ev.clazz = DFEC_INPUT;
    ev.type = DIET_KEYRELEASE;
    ev.flags = static_cast<DFBInputEventFlags>(DIEF_KEYCODE | DIEF_KEYSYMBOL);
    ev.key_code = 0x0300000c;
    ev.key_symbol = 0xF00B;
    // Produces the 108-byte request: 24 for the head, 8, 18 payload words (72 bytes) and the
    // terminator. The event's key_code and key_symbol appear among those words.
    EXPECT_EQ(divine->SendEvent(divine, &ev), DR_OK);

    IFusionDale *dale = nullptr;
    IComa *coma = nullptr;
    IComaComponent *component = nullptr;
    ASSERT_EQ(FusionDaleCreate(&dale), DR_OK);
    ASSERT_EQ(dale->EnterComa(dale, "IPC_plfapiinfra", &coma), DR_OK);
    ASSERT_EQ(coma->GetComponent(coma, "CPlatformApiInfrastructure", 0, &component), DR_OK);
    Notified notified;
    // Sends the Listen request that the television checks; the 2 here is the same value Unlisten
    // passes later.
    ASSERT_EQ(component->Listen(component, 2, on_notification, &notified), DR_OK);

    void *p = nullptr;
    // The 8-byte local buffer goes out as the ODATA of the Call. The reply's data words then
    // overwrite it, which the check after the Call relies on.
    ASSERT_EQ(coma->GetLocal(coma, 8, &p), DR_OK);
    const auto args = words_le({0, 0xabcd});
    std::memcpy(p, args.data(), 8);
    int ret = 0;
    ASSERT_EQ(component->Call(component, 58, p, &ret), DR_OK);
    // The reply's int32 5 becomes the Call's return value.
    EXPECT_EQ(ret, 5);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + 8),
              words_le({7, 0x1234}));
    {
        std::unique_lock lock(notified.mutex);
        // The notification is written after the Call's reply, so the test waits up to 5 s for the
        // callback instead of checking at once.
        ASSERT_TRUE(notified.cv.wait_for(lock, std::chrono::seconds(5), [&] { return notified.done; }));
        EXPECT_EQ(notified.block, words_le({0xdeadbeef, 3, 4}));
    }
    EXPECT_EQ(component->Unlisten(component, 2), DR_OK);
    // The release order must be component, Coma, framework, matching instances 4, 3 and 2 in the
    // television's loop.
    component->Release(component);
    coma->Release(coma);
    dale->Release(dale);
    // Closing IDiVine closes the connection, which ends the peer's saw_eof wait.
    EXPECT_EQ(divine->Release(divine), DR_OK);
    // Joined last, so the television's ASSERTs have all run before the test ends.
    tv.join();
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The address is zeroed, so bind takes a free port on the loopback. getsockname then reads
    // that port back, and it is handed to configure_remote.
    g_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(g_listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(g_listen_fd, 4) != 0 ||
        getsockname(g_listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 1;
    // Any setup failure returns 1 before a test runs.
    if (!configure_remote("127.0.0.1:" + std::to_string(ntohs(a.sin_port))))
        return 1;
    const int rc = RUN_ALL_TESTS();
    close(g_listen_fd);
    return rc;
}
