// impl.h - the simulator's state, shared by the server, the dispatchers and
// the discovery responder.
#pragma once

#include "eventlog.h"
#include "tvsim.h"

#include <wire.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tvsim {

// Result codes the television answers with (DirectFB 1.4 numbering).
enum Result : int {
    kOk = 0,
    kUnsupported = 5,
    kAccessDenied = 7,
    kInvalidArgument = 9,
    kBusy = 16,
    kIdNotFound = 20,
    kLimitExceeded = 27,
    kNoSuchMethod = 28,
    kNoSuchInstance = 29,
};

// Method numbers of the served interfaces.
namespace method {
constexpr uint32_t kRelease = 2;
constexpr uint32_t kSendEvent = 3;       // IDiVine
constexpr uint32_t kEnterComa = 5;       // IFusionDale
constexpr uint32_t kGetComponent = 4;    // IComa
constexpr uint32_t kCall = 5;            // IComaComponent
constexpr uint32_t kListen = 8;          // IComaComponent
constexpr uint32_t kUnlisten = 10;       // IComaComponent
}  // namespace method

// One object the television registered on a connection.
struct Object {
    enum class Kind { DiVine, FusionDale, Coma, Component };
    Kind kind = Kind::DiVine;
    size_t coma = 0;                            // Coma, Component: index into kComas
    std::map<uint32_t, uint32_t> listeners;     // Component: notification -> client instance
};

struct Connection {
    Connection(uint32_t id_, int fd_, std::string peer_) : id(id_), fd(fd_), peer(std::move(peer_)) {}
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Stamps the next serial of this direction and writes the whole message.
    // False when the socket is gone.
    bool send(std::vector<uint8_t> message);
    void shut();  // wakes the reader; the descriptor is closed with the object

    const uint32_t id;
    const int fd;
    const std::string peer;
    std::thread reader;
    std::atomic<bool> done{false};  // the reader has finished; safe to join

    // Guarded by Simulator::Impl::mu.
    std::map<uint32_t, Object> objects;
    uint32_t last_instance = 0;
    size_t received = 0;
    bool closed = false;

private:
    std::mutex write_mu_;
    uint32_t out_serial_ = 0;  // guarded by write_mu_
};

struct Script {
    int send_event_result = kOk;
    std::map<std::pair<std::string, uint32_t>, Reply> replies;          // (component, method)
    std::map<std::string, int> coma_refusals;                           // coma -> result
    std::map<std::string, int> component_refusals;                      // component -> result
    std::map<std::pair<std::string, uint32_t>, int> listen_refusals;    // (component, n) -> result
    size_t drop_after = 0;                                              // 0 = never
    std::chrono::milliseconds reply_delay{0};
};

class DiscoveryResponder;

struct Simulator::Impl {
    explicit Impl(Options o);
    ~Impl();

    void accept_loop();
    bool accept_one();  // false when the simulator is stopping
    void serve(const std::shared_ptr<Connection> &c);
    void close_connection(const std::shared_ptr<Connection> &c, const char *reason);
    void reap_finished();

    // Dispatch of one decoded message; the answer (if any) is sent from here.
    void handle(const std::shared_ptr<Connection> &c, const tvwire::Message &m);
    std::optional<tvwire::Builder> handle_super(Connection &c, const tvwire::Message &m);
    std::optional<tvwire::Builder> handle_request(Connection &c, const tvwire::Message &m,
                                                  std::chrono::milliseconds *delay);
    std::optional<tvwire::Builder> divine_request(Connection &c, const tvwire::Message &m);
    std::optional<tvwire::Builder> fusiondale_request(Connection &c, const tvwire::Message &m);
    std::optional<tvwire::Builder> coma_request(Connection &c, Object &o, const tvwire::Message &m);
    std::optional<tvwire::Builder> component_request(Connection &c, Object &o, const tvwire::Message &m,
                                                     std::chrono::milliseconds *delay);
    uint32_t register_object(Connection &c, Object o);

    // Wakes wait_until(); called after every change of what can be read back.
    void changed();
    // Sleeps up to `d`, returning early when the simulator stops.
    void pause(std::chrono::milliseconds d);

    const Options options;
    EventLog log;

    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};
    uint16_t bound_port = 0;
    std::thread acceptor;
    std::unique_ptr<DiscoveryResponder> discovery;

    mutable std::mutex mu;
    bool stopping = false;                            // guarded by mu
    std::vector<std::shared_ptr<Connection>> conns;   // guarded by mu
    uint32_t last_connection = 0;                     // guarded by mu
    size_t opened = 0, closed = 0;                    // guarded by mu
    Script script;                                    // guarded by mu
    std::vector<KeyEvent> events;                     // guarded by mu
    std::vector<CallRecord> calls;                    // guarded by mu
    std::vector<ListenRecord> listens;                // guarded by mu
    std::condition_variable stop_cv;                  // with mu

    mutable std::mutex change_mu;
    mutable std::condition_variable change_cv;
    uint64_t generation = 0;  // guarded by change_mu
};

}  // namespace tvsim
