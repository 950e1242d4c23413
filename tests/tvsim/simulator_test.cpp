// The simulator spoken to in raw bytes over loopback.
#include "raw_client.h"

#include <tvsim.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

using tvsim_test::Msg;
using tvsim_test::RawClient;
using tvsim_test::words;
using tvwire::BlockType;
using tvwire::Builder;
using namespace std::chrono_literals;

namespace {

// The flag that asks for an answer; a request sent without it is carried out but never answered.
constexpr uint32_t kRespond = tvwire::kRespond;

// Method numbers as the client sends them.
constexpr uint32_t kRelease = 2, kSendEvent = 3, kEnterComa = 5, kGetComponent = 4, kCall = 5, kListen = 8,
                   kUnlisten = 10;

// A key press of RC-6 code 16 (volume up) as the client lays it out.
std::vector<uint8_t> volume_up_press() {
    // 18 words, 72 bytes: word 0 class 1, word 1 type 1 (press), word 3 flags 0x28, word 6 the key
    // code, word 8 the key symbol. Word 2 is the device id.
    return words({1, 1, 0, 0x28, 0, 0, 0x03000010, 0, 0xF04C, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// Each test has a Simulator of its own, and its clients connect to sim.port().
class SimulatorTest : public ::testing::Test {
protected:
    tvsim::Simulator sim;

    // SUPER "IFusionDale", EnterComa and GetComponent for kComas[i]; returns the component's instance.
    uint32_t open_component(RawClient &c, size_t i) {
        // Three requests in a row: the IFusionDale instance, EnterComa on it, then GetComponent on
        // the Coma. On a fresh connection these get instances 1, 2 and 3; after an earlier SUPER
        // they get 2, 3 and 4.
        c.super("IFusionDale");
        const uint32_t dale = c.response().new_instance;
        c.send(Builder::request(dale, kEnterComa, kRespond).string(tvsim::kComas[i].coma));
        const uint32_t coma = c.response().new_instance;
        // The trailing uint32 is the timeout that GetComponent requires; a request without it is
        // refused with 9.
        c.send(Builder::request(coma, kGetComponent, kRespond).string(tvsim::kComas[i].component).uint32(0));
        Msg r = c.response();
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(r.result, 0u);
        return r.new_instance;
    }
    // Call carries the method number, the argument length and an odata block. An empty argument
    // travels as a null odata of length 0, which the simulator records as null_arg.
    Msg call(RawClient &c, uint32_t component, uint32_t method, const std::vector<uint8_t> &arg) {
        c.send(Builder::request(component, kCall, kRespond)
                   .uint32(method)
                   .uint32(static_cast<uint32_t>(arg.size()))
                   .odata(arg.empty() ? nullptr : arg.data(), static_cast<uint32_t>(arg.size())));
        return c.response();
    }
    // Sends the notification number and the listener id, and returns only the result code.
    uint32_t listen(RawClient &c, uint32_t component, uint32_t n, uint32_t listener) {
        c.send(Builder::request(component, kListen, kRespond).uint32(n).id(listener));
        return c.response().result;
    }
    uint32_t unlisten(RawClient &c, uint32_t component, uint32_t n) {
        c.send(Builder::request(component, kUnlisten, kRespond).uint32(n));
        return c.response().result;
    }
};

// Instance numbers are counted per connection; a refused SUPER uses up no number.
TEST_F(SimulatorTest, SupersAnswerWithInstancesNumberedPerConnection) {
    RawClient c(sim.port());
    c.super("IDiVine");
    Msg r = c.response();
    // A 28-byte response: size, serial 0, type 2, request 0, result 0, instance 1, terminator.
    EXPECT_EQ(r.raw, words({28, 0, 2, 0, 0, 1, 0}));

    c.super("IFusionDale");
    r = c.response();
    EXPECT_EQ(r.serial, 1u);
    EXPECT_EQ(r.request, 1u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.new_instance, 2u);

    c.super("IDirectFB");  // not served: 5, no instance, no number used
    r = c.response();
    EXPECT_EQ(r.raw, words({28, 2, 2, 2, 5, 0, 0}));

    c.super("IDiVine");
    EXPECT_EQ(c.response().new_instance, 3u);

    RawClient other(sim.port());  // a new connection numbers from 1 again
    other.super("IFusionDale");
    r = other.response();
    EXPECT_EQ(r.serial, 0u);
    EXPECT_EQ(r.new_instance, 1u);
    // Polled with wait_until rather than read once, so the count is only checked after the
    // simulator has seen the second connection.
    EXPECT_TRUE(sim.wait_until([&] { return sim.connections_opened() == 2; }));
}

TEST_F(SimulatorTest, UnknownInstancesAndMethodsAndUnflaggedRequests) {
    RawClient c(sim.port());
    c.super("IDiVine");      // 1
    c.response();
    const uint32_t comp = open_component(c, 1);  // 2 dale, 3 coma, 4 component

    struct Case {
        uint32_t instance, method, result;
    } cases[] = {
        {99, kSendEvent, 29},   // no such instance
        {1, 4, 28},             // IDiVine SendSymbol is not served
        {1, 1, 28},             // AddRef never travels
        {2, 3, 28},             // IFusionDale CreateMessenger
        {3, 3, 28},             // IComa CreateComponent
        {comp, 7, 28},          // IComaComponent Notify
    };
    for (const Case &k : cases) {
        // The serial that send returns must come back as the response's request field.
        const uint32_t serial = c.send(Builder::request(k.instance, k.method, kRespond));
        Msg r = c.response();
        EXPECT_EQ(r.request, serial);
        EXPECT_EQ(r.result, k.result) << "instance " << k.instance << " method " << k.method;
        EXPECT_EQ(r.new_instance, 0u);
        EXPECT_TRUE(r.blocks.empty());
    }

    // Without the flag nothing is answered, success or error; the next answer is the flagged request's.
    c.send(Builder::request(99, kSendEvent, 0));
    // Unanswered but still recorded, which is why events() holds one entry below.
    c.send(Builder::request(1, kSendEvent, 0).data(volume_up_press()));
    // Also unanswered and recorded, which makes the single entry in calls().
    c.send(Builder::request(comp, kCall, 0).uint32(1).uint32(0).odata(nullptr, 0));
    // Any stray answer to the three unflagged requests would arrive before this one and fail the
    // request check.
    const uint32_t flagged = c.send(Builder::request(1, 4, kRespond));
    Msg r = c.response();
    EXPECT_EQ(r.request, flagged);
    EXPECT_EQ(sim.events().size(), 1u);
    EXPECT_EQ(sim.calls().size(), 1u);
}

TEST_F(SimulatorTest, SendEventIsRecordedAndAnsweredWithTheScriptedResult) {
    RawClient c(sim.port());
    c.super("IDiVine");
    c.response();

    // The second message of the connection: response serial 1, result 0, no new instance.
    const uint32_t serial = c.send(Builder::request(1, kSendEvent, kRespond).data(volume_up_press()));
    Msg r = c.response();
    EXPECT_EQ(r.raw, words({28, 1, 2, serial, 0, 0, 0}));

    // Applies to every SendEvent from here on.
    sim.set_send_event_result(7);
    auto release = volume_up_press();
    // Byte offset 4 is word 1, the type: 2 makes this a release, as events[1] shows.
    tvwire::put_u32(release.data() + 4, 2);
    c.send(Builder::request(1, kSendEvent, kRespond).data(release));
    EXPECT_EQ(c.response().result, 7u);

    auto events = sim.events();
    ASSERT_EQ(events.size(), 2u);
    const tvsim::KeyEvent &e = events[0];
    // The first connection this simulator accepted is numbered 1.
    EXPECT_EQ(e.connection, 1u);
    EXPECT_EQ(e.raw, volume_up_press());
    EXPECT_EQ(e.clazz, 1u);
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(e.flags, 0x28u);
    EXPECT_EQ(e.key_code, 0x03000010u);
    EXPECT_EQ(e.key_symbol, 0xF04Cu);
    EXPECT_EQ(e.max, 0u);
    EXPECT_EQ(events[1].type, 2u);

    // A short block is kept as it came; the words it lacks read 0.
    sim.clear_records();
    // 12 bytes, three words: class 1, type 1, device id 5.
    c.send(Builder::request(1, kSendEvent, kRespond).data(words({1, 1, 5})));
    EXPECT_EQ(c.response().result, 7u);
    events = sim.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].raw.size(), 12u);
    EXPECT_EQ(events[0].device_id, 5u);
    EXPECT_EQ(events[0].key_code, 0u);

    // Release unregisters without an answer.
    c.send(Builder::request(1, kRelease, 0));
    // Release removed instance 1, so it now fails with 29, like an instance that never existed.
    c.send(Builder::request(1, kSendEvent, kRespond).data(volume_up_press()));
    EXPECT_EQ(c.response().result, 29u);
}

TEST_F(SimulatorTest, ComasAndComponentsByName) {
    RawClient c(sim.port());
    c.super("IFusionDale");
    c.response();
    // For each Coma, a component from the next entry (entry 0 after entry 3) must not be found in
    // it, whatever the timeout.
    for (size_t i = 0; i < tvsim::kComas.size(); ++i) {
        c.send(Builder::request(1, kEnterComa, kRespond).string(tvsim::kComas[i].coma));
        Msg r = c.response();
        ASSERT_EQ(r.result, 0u) << tvsim::kComas[i].coma;
        const uint32_t coma = r.new_instance;
        // Another Coma's component is not found in this one.
        c.send(Builder::request(coma, kGetComponent, kRespond)
                   .string(tvsim::kComas[(i + 1) % 4].component)
                   .uint32(100));
        // 7: the component is not found in this Coma.
        EXPECT_EQ(c.response().result, 7u);
        c.send(Builder::request(coma, kGetComponent, kRespond).string(tvsim::kComas[i].component).uint32(0));
        r = c.response();
        EXPECT_EQ(r.result, 0u);
        // Each answer that creates an instance takes the next number, so the component follows its
        // Coma.
        EXPECT_EQ(r.new_instance, coma + 1);
    }

    struct Case {
        const char *coma;
        uint32_t result;
    } cases[] = {{"IPC_other", 7}, {"ipc_kvapi", 7}, {"", 7}};
    for (const Case &k : cases) {
        c.send(Builder::request(1, kEnterComa, kRespond).string(k.coma));
        EXPECT_EQ(c.response().result, k.result) << '"' << k.coma << '"';
    }

    // The refused Coma answers 7 with no instance, and the refused component answers with the
    // given 18.
    sim.refuse_coma("IPC_plfapisrc");
    sim.refuse_component("CPlatformApiInfrastructure", 18);
    c.send(Builder::request(1, kEnterComa, kRespond).string("IPC_plfapisrc"));
    Msg r = c.response();
    EXPECT_EQ(r.result, 7u);
    EXPECT_EQ(r.new_instance, 0u);
    // Refusing one Coma leaves the others open.
    c.send(Builder::request(1, kEnterComa, kRespond).string("IPC_plfapiinfra"));
    const uint32_t infra = c.response().new_instance;
    c.send(Builder::request(infra, kGetComponent, kRespond).string("CPlatformApiInfrastructure").uint32(0));
    EXPECT_EQ(c.response().result, 18u);

    // reset_script drops the refusals; the same GetComponent now succeeds.
    sim.reset_script();
    c.send(Builder::request(infra, kGetComponent, kRespond).string("CPlatformApiInfrastructure").uint32(0));
    EXPECT_EQ(c.response().result, 0u);
}

TEST_F(SimulatorTest, CallEchoesTheRequestBytesByDefault) {
    RawClient c(sim.port());
    // Entry 0 is IPC_kvApi with CPlatformApiKalvane, as the recorded call shows.
    const uint32_t comp = open_component(c, 0);
    const auto arg = words({0, 42});  // reserved word, then a volume
    Msg r = call(c, comp, 16, arg);
    EXPECT_EQ(r.result, 0u);
    // 28 bytes of bare response, 12 for the INT return value, 8 of DATA header and the 8 echoed
    // bytes: 56.
    EXPECT_EQ(r.size, 48u + 8u);
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks[0].type, BlockType::Data);
    EXPECT_EQ(r.blocks[0].payload, arg);
    EXPECT_EQ(r.blocks[1].type, BlockType::Int);
    // The return value defaults to 0.
    EXPECT_EQ(r.blocks[1].payload, words({0}));

    // No argument: no DATA block, only the return value (40 bytes).
    r = call(c, comp, 3, {});
    // 28 plus the 12-byte INT block.
    EXPECT_EQ(r.size, 40u);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.blocks[0].type, BlockType::Int);

    // An odd length travels padded and comes back exactly.
    const std::vector<uint8_t> odd = {1, 2, 3, 4, 5};
    r = call(c, comp, 4, odd);
    // The 5 bytes take 8 with their padding, so the size matches the 8-byte argument above.
    EXPECT_EQ(r.size, 48u + 8u);  // the block is padded to 4 inside the message
    EXPECT_EQ(r.blocks[0].payload, odd);

    auto calls = sim.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].coma, "IPC_kvApi");
    EXPECT_EQ(calls[0].component, "CPlatformApiKalvane");
    EXPECT_EQ(calls[0].method, 16u);
    // The length recorded is the one the request gave.
    EXPECT_EQ(calls[0].length, 8u);
    EXPECT_FALSE(calls[0].null_arg);
    EXPECT_EQ(calls[0].data, arg);
    // The empty argument of the second call arrives as a null odata.
    EXPECT_TRUE(calls[1].null_arg);
    EXPECT_EQ(calls[1].length, 0u);
    EXPECT_EQ(calls[2].data, odd);
}

TEST_F(SimulatorTest, CallAnswersAsScripted) {
    RawClient c(sim.port());
    // Entry 2 is the Coma whose component is CPlatformApiSource, the one scripted below.
    const uint32_t comp = open_component(c, 2);
    const auto arg = words({0, 1, 2});
    struct Case {
        const char *what;
        tvsim::Reply reply;
        uint32_t result;
        std::vector<uint8_t> data;  // the DATA block expected on success
    };
    // Builds a Reply: a result, a return value, and optional bytes that replace the echoed
    // argument.
    auto scripted = [](int result, int32_t ret_val, std::optional<std::vector<uint8_t>> bytes) {
        tvsim::Reply r;
        r.result = result;
        r.ret_val = ret_val;
        r.bytes = std::move(bytes);
        return r;
    };
    // With no bytes the argument is echoed; bytes of any length replace it; a nonzero result sends
    // neither block.
    const std::vector<Case> cases = {
        {"return value", scripted(0, -3, std::nullopt), 0, arg},
        {"longer", scripted(0, 1, words({9, 8, 7, 6, 5})), 0, words({9, 8, 7, 6, 5})},
        {"shorter", scripted(0, 0, std::vector<uint8_t>{0xAB}), 0, {0xAB}},
        {"refused", scripted(9, 5, words({1})), 9, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        sim.set_reply("CPlatformApiSource", 20, k.reply);
        Msg r = call(c, comp, 20, arg);
        EXPECT_EQ(r.result, k.result);
        if (k.result != 0) {
            // A refused call is a bare 28-byte response.
            EXPECT_EQ(r.size, 28u);
            EXPECT_TRUE(r.blocks.empty());
            continue;
        }
        ASSERT_EQ(r.blocks.size(), 2u);
        EXPECT_EQ(r.blocks[0].payload, k.data);
        // The return value travels as a 32-bit word, so -3 is compared by its unsigned bit
        // pattern.
        EXPECT_EQ(r.blocks[1].payload, words({static_cast<uint32_t>(k.reply.ret_val)}));
    }
    // The script is per method: another method still echoes.
    Msg r = call(c, comp, 21, arg);
    EXPECT_EQ(r.blocks[0].payload, arg);
    // Four scripted calls and the one to method 21: refused calls are recorded too.
    EXPECT_EQ(sim.calls().size(), 5u);
}

TEST_F(SimulatorTest, ListenAndUnlistenResults) {
    RawClient c(sim.port());
    const uint32_t kv = open_component(c, 0);     // no notifications
    const uint32_t infra = open_component(c, 1);  // 92
    const uint32_t conn = open_component(c, 3);   // 50
    // Only the Listen for notification 7 on CPlatformApiConnectivity is refused below, with 7;
    // notification 8 there still succeeds.
    sim.refuse_listen("CPlatformApiConnectivity", 7);

    // Infrastructure has 92 notifications, so 91 is the last number and 92 gives 27. A second
    // Listen for the same number on the same object gives 16, and an Unlisten with no listener
    // gives 20.
    struct Case {
        const char *what;
        uint32_t component;
        bool listen;
        uint32_t n;
        uint32_t result;
    } cases[] = {
        {"kvApi has none", kv, true, 0, 27},
        {"last infrastructure number", infra, true, 91, 0},
        {"one past it", infra, true, 92, 27},
        {"again on the same object", infra, true, 91, 16},
        {"refused by policy", conn, true, 7, 7},
        {"another number", conn, true, 8, 0},
        {"unlisten without listener", infra, false, 5, 20},
        {"unlisten", infra, false, 91, 0},
        {"unlisten twice", infra, false, 91, 20},
        {"listen again after unlisten", infra, true, 91, 0},
    };
    // Every Listen gets a new listener id, including those that fail.
    uint32_t listener = 1;
    for (const Case &k : cases) {
        const uint32_t got = k.listen ? listen(c, k.component, k.n, listener++) : unlisten(c, k.component, k.n);
        EXPECT_EQ(got, k.result) << k.what;
    }
    // After the cases: infrastructure 91 was listened to again after its Unlisten, connectivity 8
    // succeeded, and 7 was refused.
    EXPECT_EQ(sim.listeners("CPlatformApiInfrastructure", 91), 1u);
    EXPECT_EQ(sim.listeners("CPlatformApiConnectivity", 8), 1u);
    EXPECT_EQ(sim.listeners("CPlatformApiConnectivity", 7), 0u);

    auto recs = sim.listens();
    // Every Listen and Unlisten is recorded with its result, failures included: one record per
    // case.
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].listen, cases[i].listen);
        EXPECT_EQ(recs[i].notification, cases[i].n);
        EXPECT_EQ(static_cast<uint32_t>(recs[i].result), cases[i].result);
        EXPECT_EQ(recs[i].connection, 1u);
    }
    EXPECT_EQ(recs[1].component, "CPlatformApiInfrastructure");

    // A second component object has listeners of its own.
    const uint32_t infra2 = open_component(c, 1);
    // The new object's Listen for 91 succeeds even though the first object already listens to it.
    EXPECT_EQ(listen(c, infra2, 91, 50), 0u);
    EXPECT_EQ(sim.listeners("CPlatformApiInfrastructure", 91), 2u);

    // Release drops the object's listeners.
    c.send(Builder::request(infra, kRelease, 0));
    // Release is sent without the flag, so there is no answer to wait for; the count is polled
    // instead.
    EXPECT_TRUE(sim.wait_until([&] { return sim.listeners("CPlatformApiInfrastructure", 91) == 1; }));
}

TEST_F(SimulatorTest, NotificationsReachEveryListenerAsRequests) {
    RawClient a(sim.port()), b(sim.port());
    const uint32_t ca = open_component(a, 1);
    const uint32_t cb = open_component(b, 1);
    // a listens to 2 and 3 with listener ids 1 and 2, b only to 2 with id 7, so notification 2
    // reaches both and 3 reaches only a.
    ASSERT_EQ(listen(a, ca, 2, 1), 0u);
    ASSERT_EQ(listen(a, ca, 3, 2), 0u);
    ASSERT_EQ(listen(b, cb, 2, 7), 0u);

    // Synchronous: flags 0, one DATA block, 36 + 8 bytes.
    EXPECT_EQ(sim.notify_words("CPlatformApiInfrastructure", 2, {0x11223344, 5}), 2u);
    auto m = a.read();
    ASSERT_TRUE(m);
    // size 44, serial 5 (after five answers), request to listener 1, method 0, flags 0, DATA of 8 bytes.
    EXPECT_EQ(m->raw, words({44, 5, 1, 1, 0, 0, 4, 8, 0x11223344, 5, 0}));
    m = b.read();
    ASSERT_TRUE(m);
    // The request is addressed to the listener id that b gave.
    EXPECT_EQ(m->instance, 7u);
    EXPECT_EQ(m->flags, 0u);

    // Asynchronous: flags 2.
    EXPECT_EQ(sim.notify_words("CPlatformApiInfrastructure", 3, {9}, true), 1u);
    m = a.read();
    ASSERT_TRUE(m);
    // Size 40, serial 6, type 1 (request), listener 2, method 0, flags 2, then a DATA block of 4
    // bytes holding 9, and the terminator.
    EXPECT_EQ(m->raw, words({40, 6, 1, 2, 0, 2, 4, 4, 9, 0}));

    // Any length, none included: a DATA block of length 0 (which the checked decoder refuses, so raw bytes).
    EXPECT_EQ(sim.notify("CPlatformApiInfrastructure", 3, {}), 1u);
    // 36 bytes: the fixed request words, a DATA block header with length 0, and the terminator.
    EXPECT_EQ(a.read_bytes(36), words({36, 7, 1, 2, 0, 0, 4, 0, 0}));
    // Three bytes are padded to four, so the size is 40, as for one word, while the payload stays
    // three bytes long.
    EXPECT_EQ(sim.notify("CPlatformApiInfrastructure", 3, {1, 2, 3}), 1u);
    m = a.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size, 40u);
    ASSERT_EQ(m->blocks.size(), 1u);
    EXPECT_EQ(m->blocks[0].payload, (std::vector<uint8_t>{1, 2, 3}));

    // Nobody listens to these.
    EXPECT_EQ(sim.notify_words("CPlatformApiInfrastructure", 4, {1}), 0u);
    EXPECT_EQ(sim.notify_words("CPlatformApiSource", 2, {1}), 0u);

    // A client that leaves takes its listeners with it.
    EXPECT_EQ(unlisten(a, ca, 2), 0u);
    EXPECT_EQ(sim.notify_words("CPlatformApiInfrastructure", 2, {1}), 1u);
    ASSERT_TRUE(b.read());
    {
        // The client is closed at the end of this block, taking its one listener with it.
        RawClient gone(sim.port());
        const uint32_t cg = open_component(gone, 1);
        ASSERT_EQ(listen(gone, cg, 2, 1), 0u);
        EXPECT_EQ(sim.listeners("CPlatformApiInfrastructure", 2), 2u);
    }
    // The listener count is only checked after the simulator has seen the connection close.
    EXPECT_TRUE(sim.wait_until([&] { return sim.connections_closed() == 1; }));
    EXPECT_EQ(sim.listeners("CPlatformApiInfrastructure", 2), 1u);
    EXPECT_EQ(sim.notify_words("CPlatformApiInfrastructure", 2, {1}), 1u);
}

TEST_F(SimulatorTest, DelayedCallLetsNotificationsPass) {
    RawClient c(sim.port());
    const uint32_t comp = open_component(c, 3);
    ASSERT_EQ(listen(c, comp, 0, 1), 0u);
    // The delay holds the Call's answer back, leaving room for the notification to go out first.
    sim.set_reply_delay(1000ms);  // ample time to notify while the answer waits
    const uint32_t serial = c.send(Builder::request(comp, kCall, kRespond).uint32(1).uint32(4).odata("abcd", 4));
    // The call is recorded only after the simulator has read it, so the notification below is sent
    // while the answer waits.
    ASSERT_TRUE(sim.wait_until([&] { return sim.calls().size() == 1; }));
    ASSERT_EQ(sim.notify_words("CPlatformApiConnectivity", 0, {3}), 1u);
    auto first = c.read();
    ASSERT_TRUE(first);
    // The notification request arrives before the delayed response.
    EXPECT_EQ(first->type, tvwire::MsgType::Request);
    Msg r = c.response();
    EXPECT_EQ(r.request, serial);
    EXPECT_EQ(r.blocks[0].payload, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
}

TEST_F(SimulatorTest, DropAfterClosesWithoutAnswering) {
    // The third message of the connection is neither answered nor kept; the connection is closed
    // instead.
    sim.drop_after(3);
    RawClient c(sim.port());
    c.super("IDiVine");
    c.super("IFusionDale");
    c.super("IDiVine");  // the third message: no answer, the connection ends
    // The two answers that came before the drop can still be read.
    EXPECT_EQ(c.response().new_instance, 1u);
    EXPECT_EQ(c.response().new_instance, 2u);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(sim.wait_until([&] { return sim.connections_closed() == 1; }));

    // A Call in flight is dropped the same way: recorded never, answered never.
    sim.drop_after(4);
    // On the new connection, open_component's three requests are answered and the Call is the
    // fourth.
    RawClient d(sim.port());
    const uint32_t comp = open_component(d, 0);
    d.send(Builder::request(comp, kCall, kRespond).uint32(1).uint32(0).odata(nullptr, 0));
    EXPECT_TRUE(d.closed_by_peer());
    // The dropped Call was never recorded.
    EXPECT_TRUE(sim.calls().empty());
    EXPECT_EQ(sim.connections_opened(), 2u);
    EXPECT_TRUE(sim.wait_until([&] { return sim.connections_closed() == 2; }));
}

// Each of these closes its own connection; a second connection is served throughout.
TEST_F(SimulatorTest, MalformedInputClosesOnlyThatConnection) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"size below the header", words({8, 0, 0})},
        {"size zero", words({0, 0, 0})},
        {"negative size", words({0xFFFFFFF0u, 0, 1})},
        {"size above the limit", words({17412, 0, 1, 1, 3, 1})},
        {"unknown type", words({28, 0, 7, 1, 3, 1, 0})},
        {"request shorter than its fixed part", words({20, 0, 1, 1, 3})},
        {"block running past the message", words({40, 0, 1, 1, 3, 1, 4, 100, 0, 0})},
        {"missing terminator", words({32, 0, 1, 1, 3, 1, 3, 4})},
        {"uint of length 3", words({40, 0, 1, 1, 3, 1, 3, 3, 0, 0})},
        {"string without its zero", words({40, 0, 1, 1, 5, 1, 6, 4, 0x41414141, 0})},
    };
    // This connection stays open through every case; it must keep being served.
    RawClient good(sim.port());
    good.super("IDiVine");
    ASSERT_EQ(good.response().result, 0u);
    size_t closed = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RawClient bad(sim.port());
        // Each bad connection first gets a valid answer, so its closing is due to the bytes alone.
        bad.super("IDiVine");
        ASSERT_EQ(bad.response().result, 0u);
        bad.send_raw(k.bytes);
        EXPECT_TRUE(bad.closed_by_peer());
        ++closed;
        // closed counts the cases so far, and the simulator's count must reach it.
        EXPECT_TRUE(sim.wait_until([&] { return sim.connections_closed() == closed; }));
        // The good connection is still answered after each closing.
        const uint32_t serial = good.send(Builder::request(1, kSendEvent, kRespond).data(volume_up_press()));
        EXPECT_EQ(good.response().request, serial);
    }
    // One SendEvent per case on the good connection, each recorded.
    EXPECT_EQ(sim.events().size(), std::size(cases));
}

// Well-formed messages whose arguments do not fit the method are refused, and the connection stays.
TEST_F(SimulatorTest, WrongArgumentsAreRefusedWithInvalidArgument) {
    RawClient c(sim.port());
    c.super("IDiVine");
    c.response();
    const uint32_t comp = open_component(c, 1);  // 2, 3, 4
    struct Case {
        const char *what;
        Builder request;
    } cases[] = {
        {"SendEvent without a block", Builder::request(1, kSendEvent, kRespond)},
        {"SendEvent with a uint", Builder::request(1, kSendEvent, kRespond).uint32(1)},
        {"EnterComa without a name", Builder::request(2, kEnterComa, kRespond).uint32(1)},
        {"GetComponent without timeout", Builder::request(3, kGetComponent, kRespond).string("CPlatformApiInfrastructure")},
        {"Call without data", Builder::request(comp, kCall, kRespond).uint32(1).uint32(0)},
        {"Listen without listener", Builder::request(comp, kListen, kRespond).uint32(1)},
        {"Unlisten with a string", Builder::request(comp, kUnlisten, kRespond).string("1")},
    };
    for (Case &k : cases) {
        c.send(k.request);
        // 9 for each mismatch; the connection stays, since every later case is still answered.
        EXPECT_EQ(c.response().result, 9u) << k.what;
    }
    // Refused requests leave no record of any kind.
    EXPECT_TRUE(sim.events().empty());
    EXPECT_TRUE(sim.calls().empty());
    EXPECT_TRUE(sim.listens().empty());
}

TEST(SimulatorLifetime, ClientCloseIsSeenAndDestructionClosesConnections) {
    // Held by a pointer so the simulator can be destroyed while a client is still connected.
    auto sim = std::make_unique<tvsim::Simulator>();
    EXPECT_EQ(sim->remote(), "127.0.0.1:" + std::to_string(sim->port()));
    {
        RawClient c(sim->port());
        c.super("IDiVine");
        c.response();
        EXPECT_EQ(sim->connections_opened(), 1u);
    }
    EXPECT_TRUE(sim->wait_until([&] { return sim->connections_closed() == 1; }));

    RawClient open(sim->port());
    open.super("IFusionDale");
    open.response();
    // Destroying the simulator closes the connection that is still open.
    sim.reset();
    EXPECT_TRUE(open.closed_by_peer());
}

TEST(SimulatorLifetime, WaitUntilIsBounded) {
    tvsim::Simulator sim;
    const auto start = std::chrono::steady_clock::now();
    // wait_until gives up with false, and not before its 50 ms have passed.
    EXPECT_FALSE(sim.wait_until([] { return false; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(SimulatorLog, OneJsonLinePerEvent) {
    // Only the path is used; the file descriptor is closed at once and the simulator opens the
    // file itself.
    char path[] = "/tmp/tvsim-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        tvsim::Options o;
        o.log_path = path;
        // The simulator is destroyed at the end of the block, so the disconnect line is in the
        // file before it is read.
        tvsim::Simulator sim(o);
        RawClient c(sim.port());
        c.super("IDiVine");
        c.response();
        c.send(Builder::request(1, kSendEvent, kRespond).data(volume_up_press()));
        c.response();
        c.super("IFusionDale");
        c.response();
        c.send(Builder::request(2, kEnterComa, kRespond).string("IPC_kvApi"));
        c.response();
        c.send(Builder::request(3, kGetComponent, kRespond).string("CPlatformApiKalvane").uint32(0));
        c.response();
        // Two bytes 0x01 and 0xff, logged as "01ff".
        c.send(Builder::request(4, kCall, kRespond).uint32(16).uint32(2).odata("\x01\xff", 2));
        c.response();
        // Kalvane has no notifications, so this Listen is logged with result 27.
        c.send(Builder::request(4, kListen, kRespond).uint32(0).id(1));
        c.response();
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(path);
    // SUPERs, EnterComa and GetComponent write no line: only connect, key, call, listen and
    // disconnect.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("{\"event\":\"connect\",\"connection\":1,\"peer\":\"127.0.0.1:", 0), 0u);
    EXPECT_EQ(lines[1],
              "{\"event\":\"key\",\"connection\":1,\"type\":1,\"flags\":\"0x00000028\",\"code\":\"0x03000010\","
              "\"symbol\":\"0xF04C\",\"bytes\":72,\"result\":0}");
    EXPECT_EQ(lines[2],
              "{\"event\":\"call\",\"connection\":1,\"coma\":\"IPC_kvApi\",\"component\":\"CPlatformApiKalvane\","
              "\"method\":16,\"length\":2,\"data\":\"01ff\",\"result\":0}");
    EXPECT_EQ(lines[3],
              "{\"event\":\"listen\",\"connection\":1,\"component\":\"CPlatformApiKalvane\",\"notification\":0,"
              "\"result\":27}");
    EXPECT_EQ(lines[4].rfind("{\"event\":\"disconnect\",\"connection\":1,", 0), 0u);
}

TEST(SimulatorOptions, UnusableAddressesThrow) {
    tvsim::Options o;
    // A host that is not an address throws.
    o.host = "not an address";
    EXPECT_ANY_THROW(tvsim::Simulator{o});
    tvsim::Simulator first;
    o.host = "127.0.0.1";
    // A port already held by another simulator throws.
    o.port = first.port();
    EXPECT_ANY_THROW(tvsim::Simulator{o});
    o.port = 0;
    // A log file that cannot be opened throws.
    o.log_path = "/nonexistent-dir/log";
    EXPECT_ANY_THROW(tvsim::Simulator{o});
}

}  // namespace
