// The client connection against a raw peer on the other end of a socket
// pair: serials and response matching, what a faulty or hostile peer can do,
// requests addressed to this side's own instances.
#include <gtest/gtest.h>

#include <connection.h>
#include <divine.h>
#include <fusiondale.h>
#include <wire.h>

#include "peer.h"
#include "../support/deadline.h"
#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/seed.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tvlink;
using tvwire::Builder;

namespace {

using namespace std::chrono_literals;

class Instance : public LocalInstance {
public:
    explicit Instance(std::function<DirectResult(const tvwire::Message &)> f) : f_(std::move(f)) {}
    DirectResult dispatch(const tvwire::Message &m) override { return f_(m); }

private:
    std::function<DirectResult(const tvwire::Message &)> f_;
};

// Waits (bounded) until the caller reads the socket itself.
bool caller_reads(Connection *conn)
{
    for (int i = 0; i < 5000; ++i) {
        if (conn->caller_reads_for_tests())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        conn_ = Connection::adopt_for_tests(sv[0], "peer");
        peer_ = std::make_unique<Peer>(sv[1]);
        peer_fd_ = sv[1];
    }
    void TearDown() override
    {
        if (conn_)
            conn_->release();
    }

    // A request to the peer's instance 5 that waits for its answer, on a thread of its own.
    std::future<DirectResult> call_async(uint32_t method = 1)
    {
        return std::async(std::launch::async, [this, method] {
            auto msg = Builder::request(5, method, tvwire::kRespond);
            Reply reply;
            return conn_->call(msg, &reply);
        });
    }

    // A call whose caller reads the socket itself: started, its request read
    // by the peer (its serial in *serial), and the caller in recv().
    std::future<DirectResult> call_read_by_caller(uint32_t method, uint32_t *serial)
    {
        auto waiting = call_async(method);
        auto request = peer_->read();
        EXPECT_TRUE(request);
        *serial = request ? request->serial : ~0u;
        EXPECT_TRUE(caller_reads(conn_));
        return waiting;
    }
    void answer(uint32_t serial, DirectResult result) { peer_->write(Builder::response(serial, result, 0).finish()); }

    Connection *conn_ = nullptr;
    std::unique_ptr<Peer> peer_;
    int peer_fd_ = -1;  // the peer's end, held by peer_
};

TEST_F(ConnectionTest, SerialsCountEveryMessageAndResponsesMatchByRequest)
{
    auto a = call_async(1);
    auto first = peer_->read();
    ASSERT_TRUE(first);
    auto b = call_async(2);
    auto second = peer_->read();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->serial, 0u);
    EXPECT_EQ(second->serial, 1u);
    EXPECT_EQ(first->method, 1u);
    EXPECT_EQ(second->method, 2u);

    // Answered in reverse order, with a stray answer to nothing in between.
    peer_->answer(*second, DR_BUSY);
    auto stray = Builder::response(77, DR_FAILURE, 0).finish();
    peer_->write(stray);
    peer_->answer(*first, DR_TIMEOUT);
    EXPECT_EQ(b.get(), DR_BUSY);
    EXPECT_EQ(a.get(), DR_TIMEOUT);

    auto post = Builder::request(5, 2, 0);
    EXPECT_EQ(conn_->post(post), DR_OK);
    auto third = peer_->read();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->serial, 2u);
    EXPECT_EQ(third->flags, 0u);
}

TEST_F(ConnectionTest, TheAnswerComesBackWithItsBlocks)
{
    auto caller = std::async(std::launch::async, [this] {
        auto msg = Builder::super("IFusionDale");
        Reply reply;
        DirectResult r = conn_->call(msg, &reply);
        EXPECT_EQ(reply.msg.new_instance, 4u);
        EXPECT_EQ(reply.msg.blocks.size(), 1u);
        if (!reply.msg.blocks.empty()) {
            EXPECT_EQ(reply.msg.blocks[0].s32(), -3);
        }
        return r;
    });
    auto super = peer_->read();
    ASSERT_TRUE(super);
    EXPECT_EQ(super->type, tvwire::MsgType::Super);
    EXPECT_EQ(super->name, "IFusionDale");
    peer_->write(Builder::response(super->serial, 0, 4).int32(-3).finish());
    EXPECT_EQ(caller.get(), DR_OK);
}

TEST_F(ConnectionTest, MalformedInputEndsTheConnection)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"size below the header", {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"size above the limit", {0x01, 0x44, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
        {"unknown type", {28, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"block past the message",
         {32, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0xff, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto waiting = call_async();
        ASSERT_TRUE(peer_->read());
        testing::internal::CaptureStderr();
        peer_->write(c.bytes);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), DR_DESTROYED);
        ASSERT_TRUE(conn_->wait_ended_for_tests(5000));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("(!) Voodoo/Manager: Malformed message", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Later calls end at once; requests without an answer are dropped.
        EXPECT_EQ(call_async().get(), DR_DESTROYED);
        auto post = Builder::request(5, 2, 0);
        EXPECT_EQ(conn_->post(post), DR_OK);
        EXPECT_TRUE(peer_->saw_eof());
    }
}

// Callers on several threads while the peer answers for a while, then sends
// a malformed message and closes: whichever thread sees the end first (the
// reader that meets the message, or a caller whose send fails) says why, in
// one line, and every call gets 21.
TEST_F(ConnectionTest, OneLineForOneEndUnderManyCallers)
{
    constexpr int kCallers = 8;
    constexpr int kRounds = 60;
    constexpr long kCallsPerCaller = 100000;  // a bound; the end stops them long before
    const std::vector<std::vector<uint8_t>> malformed = {
        {0x01, 0x44, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},  // larger than the largest message
        {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},        // smaller than a header
        {28, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // no such type
    };
    const unsigned s = seed();
    std::mt19937 rng(s);
    Deadline deadline(60s, "one line for one end");
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        const auto &bad = malformed[static_cast<size_t>(round) % malformed.size()];
        const int answers = std::uniform_int_distribution<int>(0, 400)(rng);
        const std::string where = "KESTREL_SEED=" + std::to_string(s) + ", round " + std::to_string(round);
        SCOPED_TRACE(where);
        deadline.note(where);
        TearDown();
        SetUp();
        testing::internal::CaptureStderr();
        std::atomic<int> last[kCallers];
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            last[t] = DR_OK;
            callers.emplace_back([this, &last, t] {
                for (long i = 0; i < kCallsPerCaller; ++i) {
                    auto msg = Builder::request(5, 1, tvwire::kRespond);
                    Reply reply;
                    const DirectResult r = conn_->call(msg, &reply);
                    last[t] = r;
                    if (r != DR_OK)
                        return;
                }
            });
        }
        for (int i = 0; i < answers; ++i) {
            auto request = peer_->read();
            if (!request)
                break;
            peer_->answer(*request, DR_OK);
        }
        // Garbage behind the message, as a faulty peer sends it.
        std::vector<uint8_t> bytes = bad;
        for (int i = std::uniform_int_distribution<int>(0, 64)(rng); i > 0; --i)
            bytes.push_back(static_cast<uint8_t>(rng()));
        peer_->write(bytes);
        peer_->close_now();
        for (auto &c : callers)
            c.join();
        const std::string err = testing::internal::GetCapturedStderr();
        for (int t = 0; t < kCallers; ++t)
            EXPECT_EQ(last[t].load(), DR_DESTROYED) << "caller " << t;
        EXPECT_EQ(occurrences(err, "closing the connection!"), 1u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST_F(ConnectionTest, PeerClosingEndsTheWaitingCall)
{
    auto waiting = call_async();
    ASSERT_TRUE(peer_->read());
    peer_->close_now();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), DR_DESTROYED);
}

TEST_F(ConnectionTest, RequestsToThisSide)
{
    std::vector<uint32_t> ran;
    std::promise<void> ran_twice;
    auto instance = std::make_shared<Instance>([&](const tvwire::Message &m) {
        ran.push_back(m.method);
        if (ran.size() == 2)
            ran_twice.set_value();
        return m.method == 0 ? DR_OK : DR_NOSUCHMETHOD;
    });
    EXPECT_EQ(conn_->register_local(instance), 1u);
    EXPECT_EQ(conn_->register_local(instance), 2u);
    conn_->unregister_local(2);

    testing::internal::CaptureStderr();
    // Unknown instance without an answer asked for: logged only.
    peer_->write(Builder::request(2, 0, 0).finish());
    // Unknown instance with an answer asked for: 29.
    auto unknown = Builder::request(9, 0, tvwire::kRespond).finish();
    tvwire::set_serial(unknown, 41);
    peer_->write(unknown);
    auto r29 = peer_->read();
    ASSERT_TRUE(r29);
    EXPECT_EQ(r29->type, tvwire::MsgType::Response);
    EXPECT_EQ(r29->request, 41u);
    EXPECT_EQ(r29->result, static_cast<uint32_t>(DR_NOSUCHINSTANCE));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Requested instance 2 doesn't exist (anymore)!"), std::string::npos) << err;
    EXPECT_NE(err.find("Requested instance 9 doesn't exist (anymore)!"), std::string::npos) << err;

    // A known instance: success sends nothing back, a failure is answered.
    peer_->write(Builder::request(1, 0, tvwire::kRespond).finish());
    auto bad = Builder::request(1, 3, tvwire::kRespond).finish();
    tvwire::set_serial(bad, 42);
    peer_->write(bad);
    auto r28 = peer_->read();
    ASSERT_TRUE(r28);
    EXPECT_EQ(r28->request, 42u);
    EXPECT_EQ(r28->result, static_cast<uint32_t>(DR_NOSUCHMETHOD));
    ASSERT_EQ(ran_twice.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ran, (std::vector<uint32_t>{0, 3}));

    // A super asked of the client is not supported.
    auto super = Builder::super("IDiVine").finish();
    tvwire::set_serial(super, 43);
    peer_->write(super);
    auto r5 = peer_->read();
    ASSERT_TRUE(r5);
    EXPECT_EQ(r5->request, 43u);
    EXPECT_EQ(r5->result, static_cast<uint32_t>(DR_UNSUPPORTED));
}

TEST_F(ConnectionTest, AnAnswerWaitsWhileAListenerRunsAndComesAfterIt)
{
    std::promise<void> entered, go_on;
    std::shared_future<void> go = go_on.get_future().share();
    std::atomic<bool> listener_done{false};
    conn_->register_local(std::make_shared<Instance>([&](const tvwire::Message &) {
        entered.set_value();
        go.wait_for(5s);
        listener_done = true;
        return DR_OK;
    }));
    auto caller = std::async(std::launch::async, [this, &listener_done] {
        auto msg = Builder::request(5, 1, tvwire::kRespond);
        Reply reply;
        DirectResult r = conn_->call(msg, &reply);
        return std::make_pair(r, listener_done.load());
    });
    auto request = peer_->read();
    ASSERT_TRUE(request);
    // The notification first, then the answer, in one write.
    auto both = Builder::request(1, 0, 0).finish();
    auto answer = Builder::response(request->serial, DR_BUSY, 0).finish();
    both.insert(both.end(), answer.begin(), answer.end());
    peer_->write(both);
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    // Held behind the running listener.
    EXPECT_EQ(caller.wait_for(50ms), std::future_status::timeout);
    go_on.set_value();
    ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
    const auto [result, after_listener] = caller.get();
    EXPECT_EQ(result, DR_BUSY);
    EXPECT_TRUE(after_listener);
}

TEST_F(ConnectionTest, OversizedMessagesAreRefusedBeforeSending)
{
    std::vector<uint8_t> big(tvwire::kMaxMessageSize - 36 + 1);
    auto msg = Builder::request(5, 3, tvwire::kRespond).data(big);
    Reply reply;
    testing::internal::CaptureStderr();
    EXPECT_EQ(conn_->call(msg, &reply), DR_LIMITEXCEEDED);
    auto post = Builder::request(5, 3, 0).data(big);
    EXPECT_EQ(conn_->post(post), DR_LIMITEXCEEDED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" (!!!)  *** WARNING [Voodoo/Manager: Message size 17412 exceeds maximum message size of 17408!]"),
              std::string::npos)
        << err;
    // Nothing went out: the next message is the first one, serial 0.
    auto small = Builder::request(5, 2, 0);
    EXPECT_EQ(conn_->post(small), DR_OK);
    auto first = peer_->read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->serial, 0u);
    EXPECT_EQ(first->method, 2u);
}

TEST_F(ConnectionTest, ASynchronousRequestFromTheDispatchThreadIsRefused)
{
    std::promise<DirectResult> nested;
    conn_->register_local(std::make_shared<Instance>([&](const tvwire::Message &) {
        auto msg = Builder::request(5, 1, tvwire::kRespond);
        Reply reply;
        nested.set_value(conn_->call(msg, &reply));
        return DR_OK;
    }));
    testing::internal::CaptureStderr();
    peer_->write(Builder::request(1, 0, 0).data(std::vector<uint8_t>{1}).finish());
    auto f = nested.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), DR_LOCKED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "(!) Voodoo/Manager: A synchronous request from the dispatch thread would never be answered, "
                   "refused!\n");
}

TEST_F(ConnectionTest, TheLastReleaseFromAListenerClosesWithoutHanging)
{
    for (uint32_t flags : {0u, static_cast<uint32_t>(tvwire::kAsync)}) {
        SCOPED_TRACE(flags);
        TearDown();
        SetUp();
        std::promise<void> released;
        conn_->register_local(std::make_shared<Instance>([&](const tvwire::Message &) {
            conn_->release();
            conn_ = nullptr;
            released.set_value();
            return DR_OK;
        }));
        peer_->write(Builder::request(1, 0, flags).finish());
        ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(peer_->saw_eof());
    }
}

TEST_F(ConnectionTest, WithoutListenersTheCallerReadsAndNoThreadRuns)
{
    // Two callers: one reads, the other sleeps; each gets its own answer,
    // whichever of them read it.
    uint32_t first = 0;
    auto a = call_read_by_caller(1, &first);
    auto b = call_async(2);
    auto second = peer_->read();
    ASSERT_TRUE(second);
    answer(second->serial, DR_BUSY);
    EXPECT_EQ(b.get(), DR_BUSY);
    answer(first, DR_TIMEOUT);
    EXPECT_EQ(a.get(), DR_TIMEOUT);
    EXPECT_FALSE(conn_->threads_started());
}

TEST_F(ConnectionTest, AListenerRegisteredWhileACallerReadsTakesOverTheReading)
{
    uint32_t request = 0;
    auto waiting = call_read_by_caller(1, &request);

    std::promise<std::string> heard;
    conn_->register_local(std::make_shared<Instance>([&](const tvwire::Message &) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        heard.set_value(name);
        return DR_OK;
    }));
    EXPECT_TRUE(conn_->threads_started());
    // The caller still holds the reading when these come: the notification
    // goes to the dispatch thread, the answer to the caller.
    peer_->write(Builder::request(1, 0, 0).finish());
    auto h = heard.get_future();
    ASSERT_EQ(h.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(h.get(), "Voodoo Dispatch");
    answer(request, DR_BUSY);
    EXPECT_EQ(waiting.get(), DR_BUSY);

    // From now on the IO thread reads: an answer reaches a caller that
    // never reads.
    auto later = call_async(2);
    auto second = peer_->read();
    ASSERT_TRUE(second);
    answer(second->serial, DR_TIMEOUT);
    EXPECT_EQ(later.get(), DR_TIMEOUT);
    EXPECT_FALSE(conn_->caller_reads_for_tests());
}

TEST_F(ConnectionTest, ARequestMetByAReadingCallerStartsTheThreads)
{
    uint32_t request = 0;
    auto waiting = call_read_by_caller(1, &request);
    EXPECT_FALSE(conn_->threads_started());

    // A request for an instance this side never had: the dispatch thread
    // answers it, and the caller still gets its own answer after it.
    testing::internal::CaptureStderr();
    auto unknown = Builder::request(9, 0, tvwire::kRespond).finish();
    tvwire::set_serial(unknown, 41);
    auto both = unknown;
    auto answer = Builder::response(request, DR_BUSY, 0).finish();
    both.insert(both.end(), answer.begin(), answer.end());
    peer_->write(both);
    auto r29 = peer_->read();
    ASSERT_TRUE(r29);
    EXPECT_EQ(r29->request, 41u);
    EXPECT_EQ(r29->result, static_cast<uint32_t>(DR_NOSUCHINSTANCE));
    EXPECT_EQ(waiting.get(), DR_BUSY);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Requested instance 9 doesn't exist (anymore)!"), std::string::npos) << err;
    EXPECT_TRUE(conn_->threads_started());
}

TEST_F(ConnectionTest, ThePeerClosingWhileNobodyReadsShowsAsEnded)
{
    EXPECT_FALSE(conn_->has_ended());
    peer_->close_now();
    EXPECT_TRUE(conn_->has_ended());
    EXPECT_FALSE(conn_->threads_started());
}

// The moments at which the reader's turn changes hands, each while one
// caller (A) reads and another (B) waits: someone must read for whoever
// still waits, or every waiter must learn that the connection ended.
TEST_F(ConnectionTest, EveryHandOverOfTheReadingLeavesAReaderForTheWaiters)
{
    // What happens while A reads and B waits; `a` and `b` are their serials,
    // `a_waits` A's call.
    using Moment = std::function<void(uint32_t a, uint32_t b, std::future<DirectResult> &a_waits)>;
    struct Case {
        const char *name;
        Moment moment;
        DirectResult a_gets, b_gets;
        bool threads;  // the connection runs its threads afterwards (when it is still held)
    };
    auto listener = [this] {
        conn_->register_local(std::make_shared<Instance>([](const tvwire::Message &) { return DR_OK; }));
    };
    // B's answer comes only once A has gone: B itself or the IO thread reads it.
    auto b_after_a = [this](uint32_t b, std::future<DirectResult> &a_waits) {
        ASSERT_EQ(a_waits.wait_for(5s), std::future_status::ready);
        answer(b, DR_TIMEOUT);
    };
    auto last_release = [this] {
        conn_->release();
        conn_ = nullptr;
    };
    const std::vector<Case> cases = {
        {"A gets its answer: B reads next",
         [&](uint32_t a, uint32_t b, std::future<DirectResult> &a_waits) {
             answer(a, DR_BUSY);
             b_after_a(b, a_waits);
         },
         DR_BUSY, DR_TIMEOUT, false},
        {"a listener is registered: the IO thread reads once A has its answer",
         [&](uint32_t a, uint32_t b, std::future<DirectResult> &a_waits) {
             listener();
             answer(a, DR_BUSY);
             b_after_a(b, a_waits);
         },
         DR_BUSY, DR_TIMEOUT, true},
        {"A meets a request: the threads start, and the IO thread reads once A has its answer",
         [&](uint32_t a, uint32_t b, std::future<DirectResult> &a_waits) {
             auto both = Builder::request(9, 0, 0).finish();
             auto answer = Builder::response(a, DR_BUSY, 0).finish();
             both.insert(both.end(), answer.begin(), answer.end());
             peer_->write(both);
             b_after_a(b, a_waits);
         },
         DR_BUSY, DR_TIMEOUT, true},
        {"the peer closes while A reads: both learn that the connection ended",
         [&](uint32_t, uint32_t, std::future<DirectResult> &) { peer_->close_now(); },
         DR_DESTROYED, DR_DESTROYED, false},
        {"A meets a malformed message: both learn that the connection ended",
         [&](uint32_t, uint32_t, std::future<DirectResult> &) {
             peer_->write({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         },
         DR_DESTROYED, DR_DESTROYED, false},
        {"the last release while A reads and B waits",
         [&](uint32_t, uint32_t, std::future<DirectResult> &) { last_release(); },
         DR_DESTROYED, DR_DESTROYED, false},
        {"the last release while the threads run and both wait",
         [&](uint32_t, uint32_t, std::future<DirectResult> &) {
             listener();
             last_release();
         },
         DR_DESTROYED, DR_DESTROYED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        uint32_t a = 0;
        auto a_waits = call_read_by_caller(1, &a);
        auto b_waits = call_async(2);
        auto b_request = peer_->read();
        ASSERT_TRUE(b_request);
        testing::internal::CaptureStderr();
        c.moment(a, b_request->serial, a_waits);
        const bool both_ended =
            a_waits.wait_for(5s) == std::future_status::ready && b_waits.wait_for(5s) == std::future_status::ready;
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(both_ended);
        EXPECT_EQ(a_waits.get(), c.a_gets);
        EXPECT_EQ(b_waits.get(), c.b_gets);
        if (!conn_)
            continue;  // released: nothing of it is left
        EXPECT_EQ(conn_->threads_started(), c.threads);
        if (c.b_gets == DR_DESTROYED)
            continue;
        // And a later caller is read for too.
        auto later = call_async(3);
        auto request = peer_->read();
        ASSERT_TRUE(request);
        answer(request->serial, DR_LOCKED);
        ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(later.get(), DR_LOCKED);
    }
}

// Back-pressure: while nobody waits for an answer, the reader pauses once
// enough waits behind a busy listener; while a caller waits it reads on
// (its answer may be behind), and a peer that sends too much ahead of the
// answer ends the connection.
class BackPressureTest : public ConnectionTest {
protected:
    static constexpr size_t kHold = size_t{2} << 20;
    void SetUp() override
    {
        Connection::hold_limit_for_tests(kHold);
        ConnectionTest::SetUp();
        Connection::hold_limit_for_tests(0);
        // A listener that holds the dispatch thread until released.
        conn_->register_local(std::make_shared<Instance>([this](const tvwire::Message &) {
            held_.wait_for(20s);
            return DR_OK;
        }));
    }
    void TearDown() override
    {
        release_.set_value();
        ConnectionTest::TearDown();
    }
    // Writes notifications to the listener for as long as the socket takes
    // them (bounded), and tells how many whole ones' bytes went.
    size_t flood(size_t at_most)
    {
        const auto n = Builder::request(1, 0, 0).data(std::vector<uint8_t>(1000, 7)).finish();
        size_t sent = 0;
        while (sent < at_most) {
            for (size_t off = 0; off < n.size();) {
                pollfd p{peer_fd_, POLLOUT, 0};
                if (::poll(&p, 1, 500) <= 0 || !(p.revents & POLLOUT))
                    return sent;  // the client stopped reading, or closed
                const ssize_t w = ::send(peer_fd_, n.data() + off, n.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno != EAGAIN)
                    return sent;
                off += w > 0 ? static_cast<size_t>(w) : 0;
            }
            sent += n.size();
        }
        return sent;
    }
    std::promise<void> release_;
    std::shared_future<void> held_ = release_.get_future().share();
};

TEST_F(BackPressureTest, WithNobodyWaitingTheReaderPauses)
{
    flood(kHold * 4);
    EXPECT_TRUE(eventually([this] { return conn_->reader_paused_for_tests(); }));
    EXPECT_FALSE(conn_->has_ended());
}

TEST_F(BackPressureTest, AWaitingCallerKeepsTheReaderGoing)
{
    flood(kHold / 4);
    ASSERT_TRUE(eventually([this] { return conn_->reader_paused_for_tests(); }));
    // A caller comes: the reader reads on, past the pause.
    auto waiting = call_async(1);
    ASSERT_TRUE(peer_->read());
    EXPECT_TRUE(eventually([this] { return !conn_->reader_paused_for_tests(); }));
    testing::internal::CaptureStderr();
    flood(kHold * 2);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), DR_DESTROYED);
    const std::string err = testing::internal::GetCapturedStderr();
    // The line says what was held: the queued notifications, whose bytes on
    // the wire are fewer than the memory they take.
    const size_t wire_size = Builder::request(1, 0, 0).data(std::vector<uint8_t>(1000, 7)).finish().size();
    size_t messages = 0, wire = 0;
    int end = 0;
    ASSERT_EQ(std::sscanf(err.c_str(),
                          "(!) Voodoo/Manager: %zu messages from 'peer' (%zu bytes on the wire) hold more than 2 MiB "
                          "of memory ahead of an answer, closing the connection!\n%n",
                          &messages, &wire, &end),
              2)
        << err;
    EXPECT_EQ(static_cast<size_t>(end), err.size()) << err;
    EXPECT_GT(messages, 0u);
    EXPECT_EQ(wire, messages * wire_size);
    EXPECT_LT(wire, kHold);
    EXPECT_TRUE(conn_->has_ended());
}

TEST(ConnectionAcquire, RefusedConnectionIsAccessDenied)
{
    // A port that was just free on loopback.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    Connection *c = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Connection::acquire("127.0.0.1", ntohs(a.sin_port), &c), DR_ACCESSDENIED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(!) Voodoo/Client: Could not connect to '127.0.0.1:"), std::string::npos) << err;
    EXPECT_EQ(c, nullptr);
}

// This program never calls DiVineInit or FusionDaleInit.
TEST(Requestors, CreateBeforeInitIsRefused)
{
    IDiVine *divine = nullptr;
    IFusionDale *dale = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DiVineCreate(&divine), DR_INIT);
    EXPECT_EQ(FusionDaleCreate(&dale), DR_INIT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(!) DiVineCreate: DiVineInit() has to be called first!\n"
              "(!) FusionDaleCreate: FusionDaleInit() has to be called first!\n");
    EXPECT_EQ(divine, nullptr);
    EXPECT_EQ(dale, nullptr);
    EXPECT_EQ(DiVineCreate(nullptr), DR_INVARG);
}

}  // namespace
