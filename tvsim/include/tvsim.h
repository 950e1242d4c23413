// tvsim.h - the television simulator, embeddable.
//
// A Voodoo server on the real wire: it serves "IDiVine" (an input sink that
// records every key event) and "IFusionDale" with the four Comas and their
// components. Tests start it in-process on an ephemeral loopback port, point
// the client at remote() and script it through the calls below. Every method
// is thread-safe.
//
// What it answers (only requests flagged "respond" get an answer, success or
// error; Release, method 2 of every object, unregisters it and is never
// answered):
//   SUPER "IDiVine" / "IFusionDale" -> a new instance; any other name -> 5.
//   Instance ids run from 1 per connection, one counter for every kind.
//   Unknown instance -> 29; unknown method -> 28; a known method whose blocks
//   do not match its arguments -> 9 (the connection stays).
//   IDiVine SendEvent(DATA) -> recorded, answered with the SendEvent result.
//   IFusionDale EnterComa(STRING) -> a new IComa for the four names of kComas,
//   7 for any other name (the television's access policy).
//   IComa GetComponent(STRING, UINT) -> a new IComaComponent for that Coma's
//   component, 7 for any other name.
//   IComaComponent Call(UINT method, UINT length, ODATA) -> recorded, then
//   answered per set_reply(); Listen(UINT n, ID listener) -> the scripted
//   refusal if any, else 27 when n >= the component's notification count,
//   16 when this component object already has a listener for n, else 0;
//   Unlisten(UINT n) -> 20 without a listener for n, else 0.
// A message the checked decoder refuses closes that connection, and only it.
// Releasing a component or closing its connection drops its listeners.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvsim {

// One key event as it arrived: the 72-byte block and its words decoded.
struct KeyEvent {
    uint32_t connection = 0;  // 1, 2, ... in order of acceptance
    std::vector<uint8_t> raw;  // the DATA block exactly as received (72 bytes from a sound client)
    uint32_t clazz = 0, type = 0, device_id = 0, flags = 0;
    uint32_t tv_sec = 0, tv_usec = 0;
    uint32_t key_code = 0, key_id = 0, key_symbol = 0;
    uint32_t modifiers = 0, locks = 0, button = 0, buttons = 0, axis = 0;
    uint32_t axisabs = 0, axisrel = 0, min = 0, max = 0;
};

// One IComaComponent::Call as it arrived.
struct CallRecord {
    uint32_t connection = 0;
    std::string coma, component;
    uint32_t method = 0;
    uint32_t length = 0;        // the UINT length block
    bool null_arg = false;      // ODATA carried no payload
    std::vector<uint8_t> data;  // the request bytes
};

// One Listen or Unlisten as it arrived, with the result the simulator gave.
struct ListenRecord {
    uint32_t connection = 0;
    std::string component;
    uint32_t notification = 0;
    bool listen = true;  // false: Unlisten
    int result = 0;
};

// What a component answers to one method.
struct Reply {
    int result = 0;        // the response's result code; non-zero = refused, no blocks
    int32_t ret_val = 0;   // the component's own return value (INT block)
    // Bytes of the DATA block sent back; nullopt = the request's bytes unchanged
    // (and no DATA block when the request had none). When set, the DATA block
    // is sent whatever the request carried; it may be longer or shorter than
    // the request, to test the client's bounds.
    std::optional<std::vector<uint8_t>> bytes;
};

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;          // 0 = an ephemeral port
    bool discoverable = false;  // answer UDP discovery on port 2323 (network namespaces only)
    bool print_events = false;  // one readable line per key event on stdout
    std::string log_path;       // one JSON line per event and call; empty = none
};

class Simulator {
public:
    explicit Simulator(Options options = {});
    ~Simulator();  // stops serving and closes every connection
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    uint16_t port() const;
    std::string remote() const;  // "127.0.0.1:<port>", for a "remote=" option

    // Scripting. Component names are the components' own ("CPlatformApiKalvane").
    void set_send_event_result(int result);
    void set_reply(const std::string &component, uint32_t method, Reply reply);
    void refuse_coma(const std::string &coma, int result = 7);
    void refuse_component(const std::string &component, int result = 7);
    void refuse_listen(const std::string &component, uint32_t notification, int result = 7);
    // Closes each connection, without answering, when it has received its n-th
    // message (n >= 1; a connection that is already past n goes at its next
    // message); 0 switches it off.
    void drop_after(size_t n_messages);
    // Waits this long before answering any Call (0 = at once). The call is
    // recorded at once; later messages of that connection wait behind it, as
    // on a television, while notifications still go out.
    void set_reply_delay(std::chrono::milliseconds delay);
    void reset_script();  // back to the default behaviour

    // Sends a notification to every listener of that number on that
    // component: a request to the client's listener instance, method 0, flags
    // 0 (2 = asynchronous when `async`), one DATA block holding `block`;
    // returns how many listeners it was sent to. An empty block goes out as a
    // DATA block of length 0, which a television never sends and which the
    // project's checked decoder refuses as malformed: it tests how a client
    // copes. A notification of 0 words normally travels with a non-empty block.
    size_t notify(const std::string &component, uint32_t notification,
                  const std::vector<uint8_t> &block, bool async = false);
    size_t notify_words(const std::string &component, uint32_t notification,
                        const std::vector<uint32_t> &words, bool async = false);

    // Reading back.
    std::vector<KeyEvent> events() const;
    std::vector<CallRecord> calls() const;
    std::vector<ListenRecord> listens() const;
    size_t connections_opened() const;
    size_t connections_closed() const;
    size_t listeners(const std::string &component, uint32_t notification) const;
    void clear_records();

    // Waits (bounded) until pred() holds, re-checking whenever something is
    // recorded; returns whether it held in time.
    bool wait_until(const std::function<bool()> &pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Notification counts of the four components, in the order of their Comas:
// IPC_kvApi/CPlatformApiKalvane 0, IPC_plfapiinfra/CPlatformApiInfrastructure 92,
// IPC_plfapisrc/CPlatformApiSource 9, IPC_plfapiconn/CPlatformApiConnectivity 50.
struct ComaInfo {
    const char *coma;
    const char *component;
    uint32_t notifications;
};
extern const std::array<ComaInfo, 4> kComas;

}  // namespace tvsim
