// simulator.cpp - the Voodoo server: listening socket, one reader thread per
// connection, the scripting and reading-back calls.
#include "discovery_responder.h"
#include "impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace tvsim {

// Object::coma indexes this table; notify and listeners match a component name against the
// component field of that entry.
const std::array<ComaInfo, 4> kComas = {{
    {"IPC_kvApi", "CPlatformApiKalvane", 0},
    {"IPC_plfapiinfra", "CPlatformApiInfrastructure", 92},
    {"IPC_plfapisrc", "CPlatformApiSource", 9},
    {"IPC_plfapiconn", "CPlatformApiConnectivity", 50},
}};

namespace {

// Reads errno when called, so it must follow the failing call directly or errno must be restored
// first, as open_listener does.
[[noreturn]] void fail(const std::string &what) { throw std::system_error(errno, std::generic_category(), what); }

std::string peer_name(const sockaddr_storage &sa) {
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    // Numeric host and port only, so no name lookup blocks; if getnameinfo fails the buffers keep
    // "?", giving "?:?".
    getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + serv;
}

int open_listener(const std::string &host, uint16_t port, uint16_t *bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const std::string service = std::to_string(port);
    // An empty host becomes null, which with AI_PASSIVE binds the wildcard address; only the first
    // resolved address is tried.
    if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0)
        throw std::runtime_error("cannot resolve listen address " + host + ": " + gai_strerror(rc));
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        fail("socket");
    }
    int one = 1;
    // Lets a restarted simulator bind the port while old connections linger in TIME_WAIT; a
    // failure here is ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 16) != 0) {
        // Saved because freeaddrinfo and close may change errno before fail reads it.
        const int saved = errno;
        freeaddrinfo(res);
        close(fd);
        errno = saved;
        fail("cannot listen on " + host + ":" + service);
    }
    freeaddrinfo(res);
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // With port 0 the kernel picks a free port, so the real one is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *bound = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
    return fd;
}

}  // namespace

// ---------------------------------------------------------------- Connection

Connection::~Connection() { close(fd); }

// A recv blocked in serve returns 0, while the descriptor stays open until the destructor, so its
// number cannot be reused by another socket meanwhile.
void Connection::shut() { shutdown(fd, SHUT_RDWR); }

bool Connection::send(std::vector<uint8_t> message) {
    std::lock_guard lock(write_mu_);
    // The serial is taken under write_mu_, so serials go out in the same order as the bytes; a
    // failed send still uses up its serial.
    tvwire::set_serial(message, out_serial_++);
    size_t off = 0;
    while (off < message.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial
        // writes loop until the message is out, and 0 or any error but EINTR returns false.
        ssize_t n = ::send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------- server

Simulator::Impl::Impl(Options o) : options(std::move(o)), log(options.log_path, options.print_events) {
    // Listener, wake pipe and discovery come first and the acceptor thread last, so a throw at any
    // step leaves no thread running and each cleanup closes only what exists.
    listen_fd = open_listener(options.host, options.port, &bound_port);
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
        close(listen_fd);
        fail("pipe");
    }
    try {
        if (options.discoverable) discovery = std::make_unique<DiscoveryResponder>();
    } catch (...) {
        close(listen_fd);
        close(wake_pipe[0]);
        close(wake_pipe[1]);
        throw;
    }
    acceptor = std::thread([this] { accept_loop(); });
}

Simulator::Impl::~Impl() {
    {
        std::lock_guard lock(mu);
        // Set under mu so accept_one refuses any later connection; shutting each socket makes its
        // reader leave recv.
        stopping = true;
        for (auto &c : conns) c->shut();
    }
    stop_cv.notify_all();
    const char byte = 1;
    // The byte makes accept_loop's poll return; the write is retried only on EINTR.
    while (write(wake_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // Joined before conns is taken, so no connection can be added afterwards.
    acceptor.join();
    discovery.reset();
    std::vector<std::shared_ptr<Connection>> left;
    {
        std::lock_guard lock(mu);
        left.swap(conns);
    }
    // Joined outside mu because readers take mu before they finish; descriptors close only once no
    // thread can use them.
    for (const auto &c : left) c->reader.join();
    close(listen_fd);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
}

void Simulator::Impl::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        // The one-second timeout lets reap_finished run even with no new clients; the wake pipe is
        // checked first so stopping wins over a pending connection.
        int n = poll(fds, 2, 1000);
        if (fds[1].revents) return;
        if (n > 0 && (fds[0].revents & POLLIN) && !accept_one()) return;
        reap_finished();  // after the new client is served, not before
    }
}

bool Simulator::Impl::accept_one() {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) return true;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mu);
        if (stopping) {
            close(fd);
            return false;
        }
        c = std::make_shared<Connection>(++last_connection, fd, peer_name(sa));
        ++opened;
        conns.push_back(c);
        // Logged and started while mu is held, so the connect line precedes any of this
        // connection's messages, and neither reap_finished nor the destructor can join c->reader
        // before it is assigned.
        log.connect(c->id, c->peer);
        c->reader = std::thread([this, c] { serve(c); });
    }
    changed();
    return true;
}

void Simulator::Impl::reap_finished() {
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard lock(mu);
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->done) {
                finished.push_back(*it);
                // Dropping conns' reference; the Connection and its descriptor go when the last
                // shared_ptr does.
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside mu; done is set only after close_connection returns, so the wait is short.
    for (const auto &c : finished) c->reader.join();
}

void Simulator::Impl::serve(const std::shared_ptr<Connection> &c) {
    std::vector<uint8_t> buf;
    // Bytes gather in buf until the decoder has a whole message; start marks how far this pass has
    // consumed, and consumed bytes are erased once per pass rather than per message.
    std::vector<uint8_t> chunk(size_t{64} * 1024);
    const char *reason = "closed by the client";
    for (;;) {
        size_t start = 0;
        bool open = true;
        while (open) {
            auto r = tvwire::decode(std::span<const uint8_t>(buf).subspan(start));
            if (r.status == tvwire::DecodeStatus::NeedMore) break;
            if (r.status == tvwire::DecodeStatus::Malformed) {
                reason = r.error ? r.error : "malformed message";
                open = false;
                break;
            }
            {
                std::lock_guard lock(mu);
                ++c->received;
                // The message that reaches the limit is counted but not handled: with drop_after
                // 3, messages 1 and 2 are handled and the third closes the connection.
                if (script.drop_after && c->received >= script.drop_after) {
                    reason = "dropped by the script";
                    open = false;
                }
            }
            if (!open) break;
            handle(c, r.message);
            start += r.consumed;
        }
        if (!open) break;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
        ssize_t n = recv(c->fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the peer closed or shut() was called; both keep the default reason, which
        // close_connection replaces with "simulator stopped" while stopping.
        if (n <= 0) break;
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
    }
    close_connection(c, reason);
    // Set last so reap_finished only takes a connection whose disconnect is already logged and
    // counted.
    c->done = true;
}

void Simulator::Impl::close_connection(const std::shared_ptr<Connection> &c, const char *reason) {
    // Before the closed check, so a repeated call still shuts the socket but logs and counts only
    // once.
    c->shut();
    {
        std::lock_guard lock(mu);
        if (c->closed) return;
        c->closed = true;
        // Dropping the objects drops their listeners, so notify and listeners no longer find this
        // connection's components.
        c->objects.clear();
        ++closed;
        log.disconnect(c->id, stopping ? "simulator stopped" : reason);
    }
    changed();
}

void Simulator::Impl::changed() {
    {
        std::lock_guard lock(change_mu);
        // A separate mutex from mu; wait_until compares this counter with the value it saw before
        // calling its predicate.
        ++generation;
    }
    change_cv.notify_all();
}

void Simulator::Impl::pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lock(mu);
    // Takes mu, so callers must not hold it; a zero or negative delay returns without locking.
    stop_cv.wait_for(lock, d, [this] { return stopping; });
}

// ---------------------------------------------------------------- Simulator

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Simulator::~Simulator() = default;

uint16_t Simulator::port() const { return impl_->bound_port; }

std::string Simulator::remote() const {
    const std::string &h = impl_->options.host;
    // Any colon marks an IPv6 host, which gets brackets: "::1" on port 2323 gives "[::1]:2323";
    // this is the host option as given, not a resolved address.
    const bool v6 = h.find(':') != std::string::npos;
    return (v6 ? "[" + h + "]" : h) + ":" + std::to_string(impl_->bound_port);
}

void Simulator::set_send_event_result(int result) {
    std::lock_guard lock(impl_->mu);
    impl_->script.send_event_result = result;
}

void Simulator::set_reply(const std::string &component, uint32_t method, Reply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->script.replies[{component, method}] = std::move(reply);
}

void Simulator::refuse_coma(const std::string &coma, int result) {
    std::lock_guard lock(impl_->mu);
    impl_->script.coma_refusals[coma] = result;
}

void Simulator::refuse_component(const std::string &component, int result) {
    std::lock_guard lock(impl_->mu);
    impl_->script.component_refusals[component] = result;
}

void Simulator::refuse_listen(const std::string &component, uint32_t notification, int result) {
    std::lock_guard lock(impl_->mu);
    impl_->script.listen_refusals[{component, notification}] = result;
}

void Simulator::drop_after(size_t n_messages) {
    std::lock_guard lock(impl_->mu);
    impl_->script.drop_after = n_messages;
}

void Simulator::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mu);
    impl_->script.reply_delay = delay;
}

void Simulator::reset_script() {
    std::lock_guard lock(impl_->mu);
    // Defaults again: send_event_result kOk, no replies or refusals, no drop, no delay; records
    // and counters are untouched.
    impl_->script = Script{};
}

size_t Simulator::notify(const std::string &component, uint32_t notification, const std::vector<uint8_t> &block,
                         bool async) {
    std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> targets;
    {
        std::lock_guard lock(impl_->mu);
        // Targets are gathered under mu and sent outside it; each open component object listening
        // for the notification gets one method-0 request addressed to the client instance it
        // registered.
        for (auto &c : impl_->conns) {
            if (c->closed) continue;
            for (auto &[id, o] : c->objects) {
                if (o.kind != Object::Kind::Component || component != kComas[o.coma].component) continue;
                if (auto it = o.listeners.find(notification); it != o.listeners.end())
                    targets.emplace_back(c, it->second);
            }
        }
    }
    size_t sent = 0;
    for (auto &[c, listener] : targets) {
        auto b = tvwire::Builder::request(listener, 0, async ? uint32_t{tvwire::kAsync} : uint32_t{0});
        b.data(block);
        if (c->send(b.finish())) ++sent;
    }
    // Only completed sends count; a connection that closed after the scan fails its send.
    return sent;
}

size_t Simulator::notify_words(const std::string &component, uint32_t notification,
                               const std::vector<uint32_t> &words, bool async) {
    std::vector<uint8_t> block(words.size() * 4);
    // Four bytes per word in put_u32's byte order, so two words give an eight-byte block.
    for (size_t i = 0; i < words.size(); ++i) tvwire::put_u32(block.data() + 4 * i, words[i]);
    return notify(component, notification, block, async);
}

std::vector<KeyEvent> Simulator::events() const {
    std::lock_guard lock(impl_->mu);
    // A copy, readable while reader threads keep appending.
    return impl_->events;
}

std::vector<CallRecord> Simulator::calls() const {
    std::lock_guard lock(impl_->mu);
    return impl_->calls;
}

std::vector<ListenRecord> Simulator::listens() const {
    std::lock_guard lock(impl_->mu);
    return impl_->listens;
}

size_t Simulator::connections_opened() const {
    std::lock_guard lock(impl_->mu);
    return impl_->opened;
}

size_t Simulator::connections_closed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->closed;
}

size_t Simulator::listeners(const std::string &component, uint32_t notification) const {
    std::lock_guard lock(impl_->mu);
    size_t n = 0;
    for (const auto &c : impl_->conns) {
        if (c->closed) continue;
        for (auto &[id, o] : c->objects)
            if (o.kind == Object::Kind::Component && component == kComas[o.coma].component)
                n += o.listeners.count(notification);
    }
    return n;
}

void Simulator::clear_records() {
    std::lock_guard lock(impl_->mu);
    impl_->events.clear();
    impl_->calls.clear();
    impl_->listens.clear();
}

bool Simulator::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(impl_->change_mu);
            // Read before pred runs, so a change made during pred makes the wait return at once
            // instead of being missed; pred runs with no lock held.
            seen = impl_->generation;
        }
        if (pred()) return true;
        std::unique_lock lock(impl_->change_mu);
        // At the deadline pred is asked once more and its answer returned.
        if (!impl_->change_cv.wait_until(lock, deadline, [&] { return impl_->generation != seen; })) return pred();
    }
}

}  // namespace tvsim
