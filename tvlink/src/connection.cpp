// connection.cpp - the Voodoo client connection.
#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "config.h"
#include "discovery.h"
#include "guard.h"
#include "log.h"

namespace tvlink {

// A thread waiting in call(). The one who finishes it holds mutex_ and
// touches it for the last time when it notifies `cv`: the waiter may be gone
// once it has the lock back.
struct Waiter {
    std::condition_variable cv;
    bool done = false;  // guarded by mutex_
    DirectResult result = DR_OK;
    Reply *reply = nullptr;
};

namespace {

using tvwire::Builder;
using tvwire::DecodeStatus;
using tvwire::Message;
using tvwire::MsgType;

constexpr size_t kInputBufferSize = 32768 + tvwire::kMaxMessageSize;
// What the reader may read ahead of dispatching while nobody waits for an
// answer; and while a caller waits, what it may hold at all.
constexpr size_t kQueueLimit = size_t{256} * 1024;
constexpr size_t kHoldLimit = size_t{64} * 1024 * 1024;
std::atomic<size_t> g_hold_limit_for_tests{0};

// The connection an async thread runs for (closing from there must not join).
thread_local const Connection *t_async_for = nullptr;

// Finishes a waiter; mutex_ is held. Its last touch of *w, see Waiter.
void finish(Waiter *w, DirectResult result)
{
    w->result = result;
    w->done = true;
    w->cv.notify_one();
}

// A T made on first use and never destroyed, in the library's own storage:
// threads may use it while the process exits, and it goes with the library
// when that is unloaded (what it holds then has been freed, nothing leaks).
template <class T>
class Immortal {
public:
    Immortal() { new (storage_) T; }
    T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// The open connections by host and port. A null entry marks a connection
// being made; whoever wants the same one waits on `changed` for it.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<std::string, int>, Connection *> open;
};

Registry &registry()
{
    static Immortal<Registry> r;
    return r.get();
}

}  // namespace

// The threads of one connection: its IO thread, its dispatch thread and its
// "Voodoo Async" threads, each with a flag that it sets as its very last
// step, once it has let go of everything it held. Nothing here waits for a
// thread that may be waiting for a listener, and nothing joins the calling
// thread:
//   - a finished thread is past its last step, so joining it is immediate;
//   - the IO thread never waits for a listener (it stops reading once its
//     connection closes);
//   - the other threads only once their connection is closing and runs no
//     listener (Connection::no_listener_runs).
// A thread is joined outside the set's lock: the thread may be starting
// another one in the same set.
class ThreadSet {
public:
    enum class Role { IO, Dispatch, Async };
    // Which threads join() takes: the finished ones; also the IO thread;
    // every one.
    enum class Which { Finished, NoListener, All };

    // Starts fn on a thread of its own, as start_thread does (throws when
    // it cannot). The finished threads are joined first.
    template <class Fn>
    void start(Role role, Fn fn)
    {
        join(Which::Finished);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        threads_.emplace_back();  // its place first: a started thread always has one
        try {
            threads_.back().thread = start_thread([fn = std::move(fn), finished]() mutable {
                {
                    Fn run = std::move(fn);
                    run();
                }  // what it held goes before the flag
                finished->store(true, std::memory_order_release);
            });
        } catch (...) {
            threads_.pop_back();
            throw;
        }
        threads_.back().role = role;
        threads_.back().finished = std::move(finished);
    }

    // Joins the threads that `which` names, never the calling thread.
    void join(Which which) noexcept
    {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(mutex_);
        for (;;) {
            auto it = std::find_if(threads_.begin(), threads_.end(), [&](const Tracked &t) {
                if (t.thread.get_id() == self)
                    return false;
                return which == Which::All || t.finished->load(std::memory_order_acquire) ||
                       (which == Which::NoListener && t.role == Role::IO);
            });
            if (it == threads_.end())
                return;
            std::thread thread = std::move(it->thread);
            threads_.erase(it);
            lock.unlock();
            thread.join();
            lock.lock();
        }
    }

    bool empty()
    {
        std::lock_guard lock(mutex_);
        return threads_.empty();
    }

    // Lets every thread still here go (detached): each ends by itself, or
    // with the process.
    void let_go() noexcept
    {
        std::lock_guard lock(mutex_);
        for (Tracked &t : threads_)
            t.thread.detach();
        threads_.clear();
    }

    // A thread still here when the set goes (its closed connection could
    // not be listed) ends by itself.
    ~ThreadSet() { let_go(); }

private:
    struct Tracked {
        std::thread thread;
        Role role = Role::IO;
        std::shared_ptr<const std::atomic<bool>> finished;
    };
    std::mutex mutex_;
    std::vector<Tracked> threads_;
};

namespace {

// The closed connections whose threads have not all been joined. Each close
// joins what has finished since; the library's end joins every thread that
// no listener holds up. Never destroyed (Immortal): a listener that closes
// a connection while the process exits still finds it.
class Retired {
public:
    void add(std::weak_ptr<Connection> connection, std::shared_ptr<ThreadSet> threads) noexcept
    {
        std::lock_guard lock(mutex_);
        for (Entry &e : closed_)
            e.threads->join(ThreadSet::Which::Finished);
        std::erase_if(closed_, [](const Entry &e) { return e.threads->empty(); });
        try {
            closed_.push_back({std::move(connection), std::move(threads)});
        } catch (const std::bad_alloc &) {
            // Not listed: its threads end by themselves (~ThreadSet).
        }
    }

    // The library goes (exit, or unload after every module's _Exit): the
    // threads of each closed connection that no listener holds up are
    // joined, and of the others the IO thread, which never waits for one.
    // The rest (a listener that blocks, the listener that calls exit()) are
    // let go, to end with the process.
    void at_end() noexcept
    {
        for (Entry &e : take()) {
            const auto c = e.connection.lock();
            const bool quiet = !c || c->no_listener_runs();
            e.threads->join(quiet ? ThreadSet::Which::All : ThreadSet::Which::NoListener);
            e.threads->let_go();
        }
    }

    // Tests: every thread of every closed connection (none runs a listener).
    void join_all() noexcept
    {
        for (Entry &e : take())
            e.threads->join(ThreadSet::Which::All);
    }

private:
    struct Entry {
        std::weak_ptr<Connection> connection;
        std::shared_ptr<ThreadSet> threads;
    };

    std::vector<Entry> take() noexcept
    {
        std::vector<Entry> closed;
        std::lock_guard lock(mutex_);
        closed.swap(closed_);
        return closed;
    }

    std::mutex mutex_;
    std::vector<Entry> closed_;
};

Retired &retired()
{
    static Immortal<Retired> r;
    return r.get();
}

// At the library's end: at exit, or when it is unloaded.
struct AtEnd {
    ~AtEnd() { Connection::at_library_end(); }
} g_at_end;

// What a queued message holds in memory: its bytes, its decoded blocks and
// its place in a queue.
size_t held_by(const Reply &message)
{
    return message.bytes.size() + message.msg.blocks.size() * sizeof(tvwire::Block) + 2 * sizeof(Reply);
}

void name_thread(const char *name)
{
    pthread_setname_np(pthread_self(), name);
}

// Why a thread could not start, for its error line.
const char *start_failure(const std::exception &e, char *text, size_t size) noexcept
{
    const auto *system = dynamic_cast<const std::system_error *>(&e);
    return error_text(system ? system->code().value() : ENOMEM, text, size);
}

DirectResult lookup_result(int gai_error)
{
    switch (gai_error) {
    case EAI_FAMILY:
    case EAI_SOCKTYPE:
        return DR_UNSUPPORTED;
    case EAI_AGAIN:
        return DR_TEMPUNAVAIL;
    case EAI_MEMORY:
        return DR_NOLOCALMEMORY;
    default:
        return DR_FAILURE;
    }
}

// Looks the host up and connects to the first address it gives.
DirectResult connect_to(const std::string &host, int port, int *fd_out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        DirectResult r = lookup_result(gai);
        direct_messages_derror(r, "Voodoo/Client: Looking up host '%s' failed (%s)!\n", host.c_str(),
                               gai_strerror(gai));
        return r;
    }
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        DirectResult r = errno_result(errno);
        freeaddrinfo(found);
        direct_messages_derror(r, "Voodoo/Client: socket() failed!\n");
        return r;
    }
    int rc;
    do {
        rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    const int err = errno;
    freeaddrinfo(found);
    if (rc < 0) {
        ::close(fd);
        DirectResult r = errno_result(err);
        char text[128];
        direct_messages_derror(r, "Voodoo/Client: Could not connect to '%s:%d' (%s)!\n", host.c_str(), port,
                               error_text(err, text, sizeof text));
        return r;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *fd_out = fd;
    return DR_OK;
}

bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

Connection::Connection(int fd, std::string host, int port, bool registered)
    : fd_(fd), key_(std::move(host), port), registered_(registered), input_(kInputBufferSize),
      hold_limit_(g_hold_limit_for_tests.load() ? g_hold_limit_for_tests.load() : kHoldLimit),
      threads_set_(std::make_shared<ThreadSet>())
{
}

Connection::~Connection()
{
    ::close(fd_);
}

DirectResult Connection::acquire(const std::string &host, int port, Connection **ret)
{
    if (!ret)
        return DR_INVARG;
    const int p = port ? port : tvwire::kDefaultPort;
    const std::pair<std::string, int> key{host, p};
    Registry &reg = registry();
    std::unique_lock lock(reg.mutex);
    for (;;) {
        auto it = reg.open.find(key);
        if (it == reg.open.end())
            break;
        if (!it->second) {
            // Another thread connects to the same television: share its
            // connection (or try ourselves when it fails).
            reg.changed.wait(lock);
            continue;
        }
        if (!it->second->has_ended()) {
            ++it->second->refs_;
            *ret = it->second;
            return DR_OK;
        }
        // That one has ended (the peer closed it or sent garbage): its
        // interfaces keep it until they are released, new ones get a new one.
        reg.open.erase(it);
        break;
    }
    // Discovery and connect take their time: the registry is not held
    // meanwhile, only this host and port are marked as being connected.
    reg.open.emplace(key, nullptr);
    lock.unlock();
    std::shared_ptr<Connection> c;
    DirectResult r = DR_FAILURE;
    try {
        r = open_new(host, p, &c);
    } catch (...) {
        lock.lock();
        reg.open.erase(key);
        reg.changed.notify_all();
        throw;
    }
    lock.lock();
    auto mark = reg.open.find(key);  // still ours: nobody else removes a mark
    if (r == DR_OK)
        mark->second = c.get();
    else
        reg.open.erase(mark);
    reg.changed.notify_all();
    if (r != DR_OK)
        return r;
    *ret = c.get();
    return DR_OK;
}

DirectResult Connection::open_new(const std::string &host, int port, std::shared_ptr<Connection> *out)
{
    std::string target = host;
    if (target.empty()) {
        DirectResult r = discover_television(&target);
        if (r != DR_OK)
            return r;
    }
    int fd = -1;
    DirectResult r = connect_to(target, port, &fd);
    if (r != DR_OK)
        return r;
    Connection *made = nullptr;
    try {
        made = new Connection(fd, host, port, true);
    } catch (const std::bad_alloc &) {
        ::close(fd);
        throw;
    }
    // From here the connection owns the socket: when the shared pointer's
    // own allocation fails, it deletes the connection, which closes it.
    std::shared_ptr<Connection> c(made);
    c->self_ = c;
    *out = std::move(c);
    return DR_OK;
}

Connection *Connection::adopt_for_tests(int fd, const std::string &name)
{
    std::shared_ptr<Connection> c(new Connection(fd, name, 0, false));
    c->self_ = c;
    return c.get();
}

void Connection::add_ref()
{
    std::lock_guard lock(registry().mutex);
    ++refs_;
}

void Connection::release()
{
    std::shared_ptr<Connection> keep;
    {
        Registry &reg = registry();
        std::lock_guard lock(reg.mutex);
        if (--refs_ > 0)
            return;
        if (registered_) {
            auto it = reg.open.find(key_);
            if (it != reg.open.end() && it->second == this)
                reg.open.erase(it);
        }
        keep = std::move(self_);
    }
    keep->close();
}

void Connection::close()
{
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        started = threads_;
        wake_dispatch();
        reader_cv_.notify_all();
    }
    ::shutdown(fd_, SHUT_RDWR);
    space_cv_.notify_all();
    if (!started)
        return;  // no thread ever ran for it
    // The threads end by themselves now; they are joined later.
    retired().add(weak_from_this(), threads_set_);
    if (on_dispatch_thread() || t_async_for == this)
        return;  // closed by a listener releasing the last interface
    // No listener of this connection runs once the last release returns.
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [this] { return !dispatching_ && async_running_ == 0; });
}

bool Connection::has_ended()
{
    std::lock_guard lock(mutex_);
    if (ended_ || input_ended_)
        return true;
    if (threads_ || reading_)
        return false;
    // Nobody reads: a peer that has closed shows as the end of the input.
    uint8_t byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool Connection::threads_started()
{
    std::lock_guard lock(mutex_);
    return threads_;
}

bool Connection::no_listener_runs()
{
    // The dispatch thread takes a message, and an async request is counted,
    // only under mutex_ and while the connection is not closing.
    std::lock_guard lock(mutex_);
    return closing_ && !dispatching_ && async_running_ == 0;
}

bool Connection::on_dispatch_thread() const
{
    return std::this_thread::get_id() == dispatch_id_.load();
}

DirectResult Connection::refuse_from_dispatch(const char *what)
{
    direct_messages_error("Voodoo/Manager: %s from the dispatch thread would never be answered, refused!\n", what);
    return DR_LOCKED;
}

DirectResult Connection::send(Builder &msg, Waiter *waiter)
{
    if (msg.message_size() > tvwire::kMaxMessageSize) {
        log_warning("connection.cpp", __func__, __LINE__,
                    "Voodoo/Manager: Message size %u exceeds maximum message size of %u!", msg.message_size(),
                    tvwire::kMaxMessageSize);
        return DR_LIMITEXCEEDED;
    }
    std::vector<uint8_t> bytes = msg.finish();
    std::lock_guard send_lock(send_mutex_);
    const uint32_t serial = next_serial_++;
    tvwire::set_serial(bytes, serial);
    {
        std::lock_guard lock(mutex_);
        if (ended_ || closing_)
            return waiter ? DR_DESTROYED : DR_OK;
        if (waiter) {
            waiters_[serial] = waiter;
            if (paused_)
                space_cv_.notify_one();  // its answer may come behind what is queued
        }
    }
    if (!send_all(fd_, bytes.data(), bytes.size())) {
        const int err = errno;
        // A send that fails on a connection that has ended already ends
        // nothing more, and one that has said why it ends says nothing more.
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            const bool over = ended_ || input_ended_ || closing_;
            first = first_to_tell_locked() && !over;
            if (waiter)
                waiters_.erase(serial);
        }
        if (first) {
            char text[128];
            direct_messages_error("Voodoo/Manager: Sending to '%s' failed (%s), closing the connection!\n",
                                  host_.c_str(), error_text(err, text, sizeof text));
        }
        ::shutdown(fd_, SHUT_RDWR);
        if (waiter)
            return DR_DESTROYED;
    }
    return DR_OK;
}

DirectResult Connection::call(Builder &msg, Reply *reply)
{
    if (on_dispatch_thread())
        return refuse_from_dispatch("A synchronous request");
    // A last release while this call waits ends it with 21; the connection
    // itself stays until the call has returned.
    const auto keep = shared_from_this();
    Waiter waiter;
    waiter.reply = reply;
    DirectResult r = send(msg, &waiter);
    if (r != DR_OK)
        return r;
    bool out_of_memory = false;
    std::unique_lock lock(mutex_);
    while (!waiter.done) {
        if (reading_ || threads_ || input_ended_) {
            waiter.cv.wait(lock);
            continue;
        }
        // Nobody reads: this caller does, until its answer is in or the
        // threads take over.
        reading_ = true;
        while (!waiter.done && !threads_) {
            lock.unlock();
            const Read read = read_some();
            out_of_memory = read == Read::OutOfMemory;
            lock.lock();
            if (read != Read::More) {
                input_over(lock);
                break;
            }
        }
        pass_reading(lock);
    }
    if (out_of_memory && waiter.result == DR_DESTROYED)
        return DR_NOLOCALMEMORY;  // the others learn that the connection ended
    return waiter.result;
}

DirectResult Connection::post(Builder &msg)
{
    return send(msg, nullptr);
}

uint32_t Connection::register_local(std::shared_ptr<LocalInstance> instance)
{
    uint32_t id = 0;
    {
        std::lock_guard lock(instances_mutex_);
        id = ++last_instance_;
        instances_[id] = std::move(instance);
    }
    try {
        start_threads();  // a listener needs someone to read for it
    } catch (...) {
        unregister_local(id);
        throw;
    }
    return id;
}

void Connection::unregister_local(uint32_t id)
{
    std::shared_ptr<LocalInstance> gone;  // freed outside the lock
    std::lock_guard lock(instances_mutex_);
    auto it = instances_.find(id);
    if (it != instances_.end()) {
        gone = std::move(it->second);
        instances_.erase(it);
    }
}

// ---------------------------------------------------------------- reading

Connection::Read Connection::read_some() noexcept
{
    ssize_t n;
    do {
        n = ::recv(fd_, input_.data() + input_have_, input_.size() - input_have_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return Read::Ended;
    input_have_ += static_cast<size_t>(n);
    try {
        return hand_out_complete();
    } catch (const std::exception &) {
        // What cannot be read ends the connection.
        if (first_to_tell())
            direct_messages_error("Voodoo/Manager: Out of memory reading from '%s', closing the connection!\n",
                                  host_.c_str());
        return Read::OutOfMemory;
    }
}

Connection::Read Connection::hand_out_complete()
{
    size_t off = 0;
    bool more = true;
    while (more) {
        const auto rest = std::span<const uint8_t>(input_.data() + off, input_have_ - off);
        const auto size = tvwire::measure(rest);
        if (size.status == DecodeStatus::NeedMore)
            break;
        Reply message;
        tvwire::DecodeResult decoded;
        if (size.status == DecodeStatus::Ok) {
            message.bytes.assign(rest.begin(), rest.begin() + static_cast<long>(size.consumed));
            decoded = tvwire::decode(message.bytes);
        } else {
            decoded = size;
        }
        if (decoded.status != DecodeStatus::Ok) {
            if (first_to_tell())
                direct_messages_error("Voodoo/Manager: Malformed message from '%s' (%s), closing the connection!\n",
                                      host_.c_str(), decoded.error);
            return Read::Ended;
        }
        message.msg = std::move(decoded.message);
        off += size.consumed;
        more = hand_out(std::move(message));
    }
    std::memmove(input_.data(), input_.data() + off, input_have_ - off);
    input_have_ -= off;
    return more ? Read::More : Read::Ended;
}

bool Connection::hand_out(Reply message)
{
    std::unique_lock lock(mutex_);
    // A response goes straight to its waiter while the dispatch thread has
    // nothing in hand and nothing waits before it; otherwise it waits its
    // turn behind what arrived first.
    if (message.msg.type == MsgType::Response && queue_.empty() && !dispatching_) {
        deliver(std::move(message));
        return true;
    }
    if (!threads_) {
        // A request from the television: from now on the threads read and
        // dispatch.
        lock.unlock();
        try {
            start_threads();
        } catch (const std::exception &) {
            direct_messages_error("Voodoo/Manager: Could not start the threads for a request from '%s', dropped!\n",
                                  host_.c_str());
            return true;
        }
        lock.lock();
    }
    const size_t size = held_by(message);
    if (!wait_for_room(lock, size))
        return false;
    queued_bytes_ += size;
    queue_.push_back(std::move(message));
    wake_dispatch();
    return true;
}

// Whether a message of `size` may be queued now; waits while the queue is
// full and nobody waits for an answer. False when the connection closes, or
// ends because the peer has sent too much ahead of an answer. mutex_ is held
// (and released when the connection ends).
bool Connection::wait_for_room(std::unique_lock<std::mutex> &lock, size_t size)
{
    if (queued_bytes_ >= kQueueLimit && waiters_.empty() && !closing_) {
        paused_ = true;
        space_cv_.wait(lock, [this] { return queued_bytes_ < kQueueLimit || !waiters_.empty() || closing_; });
        paused_ = false;
    }
    if (closing_)
        return false;
    if (queued_bytes_ + size > hold_limit_)
        return overflow(lock);
    return true;
}

// The peer has sent more than the connection holds ahead of an answer: what
// is queued is dropped, the waiting calls get 21. mutex_ is held, and
// released before the dropped messages go. The bound is on the memory the
// queued messages take (held_by), which is more than their bytes on the
// wire: the line says both.
bool Connection::overflow(std::unique_lock<std::mutex> &lock)
{
    std::deque<Reply> queued;
    std::deque<AsyncRequest> waiting;
    queued.swap(queue_);
    waiting.swap(async_waiting_);
    queued_bytes_ = 0;
    const bool first = first_to_tell_locked();
    end_locked();
    lock.unlock();
    if (!first)
        return false;
    size_t wire = 0;
    for (const Reply &m : queued)
        wire += m.bytes.size();
    for (const AsyncRequest &r : waiting)
        wire += r.message.bytes.size();
    direct_messages_error("Voodoo/Manager: %zu messages from '%s' (%zu bytes on the wire) hold more than %zu MiB "
                          "of memory ahead of an answer, closing the connection!\n",
                          queued.size() + waiting.size(), host_.c_str(), wire, hold_limit_ >> 20);
    return false;
}

// The reader has met the end of the input; mutex_ is held.
void Connection::input_over(std::unique_lock<std::mutex> &)
{
    ::shutdown(fd_, SHUT_RDWR);
    input_ended_ = true;
    if (threads_) {
        // The dispatch thread ends the connection once it has run what is queued.
        wake_dispatch();
        reader_cv_.notify_all();
        return;
    }
    end_locked();
}

// The holder of the reader's turn lets go of it; mutex_ is held. The IO
// thread, once it runs, reads next; before that the first waiting caller.
void Connection::pass_reading(std::unique_lock<std::mutex> &)
{
    reading_ = false;
    if (threads_) {
        reader_cv_.notify_one();
        return;
    }
    if (!waiters_.empty())
        waiters_.begin()->second->cv.notify_one();
}

// ---------------------------------------------------------------- threads

void Connection::start_threads()
{
    // The thread is started and threads_ set in one step: the IO thread
    // looks at the reader's turn only under mutex_, and whoever lets go of
    // the turn from now on wakes it.
    std::lock_guard lock(mutex_);
    if (threads_ || closing_)
        return;
    // The IO thread starts the dispatch thread and waits for its turn to read.
    auto self = shared_from_this();
    threads_set_->start(ThreadSet::Role::IO, [self] { self->io_loop_guarded(); });
    threads_ = true;
}

void Connection::io_loop_guarded() noexcept
{
    name_thread("Voodoo IO");
    bool dispatching = false;
    try {
        dispatching = io_loop();
    } catch (const std::exception &) {
        // Waiting for its turn failed: nothing can be read any more.
    }
    {
        std::lock_guard lock(mutex_);
        input_ended_ = true;
        wake_dispatch();
        // The dispatch thread ends the connection once it has run what is
        // queued; without it, nothing is left to run.
        if (!dispatching)
            end_locked();
    }
    ::shutdown(fd_, SHUT_RDWR);
}

// Whether the dispatch thread was started.
bool Connection::io_loop()
{
    try {
        auto self = shared_from_this();
        threads_set_->start(ThreadSet::Role::Dispatch, [self] { self->dispatch_loop_guarded(); });
    } catch (const std::exception &e) {
        char text[128];
        if (first_to_tell())
            direct_messages_error(
                "Voodoo/Manager: Could not start the dispatch thread for '%s' (%s), closing the connection!\n",
                host_.c_str(), start_failure(e, text, sizeof text));
        return false;
    }
    {
        std::unique_lock lock(mutex_);
        reader_cv_.wait(lock, [this] { return !reading_ || input_ended_ || closing_; });
        if (input_ended_ || closing_)
            return true;
        reading_ = true;  // for good
    }
    while (read_some() == Read::More) {
    }
    return true;
}

// mutex_ is held.
void Connection::wake_dispatch()
{
    queue_cv_.notify_one();
}

void Connection::dispatch_loop_guarded() noexcept
{
    name_thread("Voodoo Dispatch");
    dispatch_id_.store(std::this_thread::get_id());
    try {
        dispatch_loop();
    } catch (const std::exception &) {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            first = first_to_tell_locked();
            dispatching_ = false;
            end_locked();  // before the socket is shut: a send that fails then says nothing more
        }
        if (first)
            direct_messages_error("Voodoo/Dispatch: Out of memory delivering from '%s', closing the connection!\n",
                                  host_.c_str());
        ::shutdown(fd_, SHUT_RDWR);
    }
    end();
    // Its id may be given to a new thread once it is joined.
    dispatch_id_.store(std::thread::id());
}

void Connection::dispatch_loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        dispatching_ = false;
        if (closing_)
            ended_cv_.notify_all();
        queue_cv_.wait(lock, [this] { return !queue_.empty() || input_ended_ || closing_; });
        // A closing connection drops what is left: the requests would be
        // refused and nobody waits for the responses.
        if (closing_ || queue_.empty())
            break;
        Reply message = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= held_by(message);
        dispatching_ = true;
        space_cv_.notify_one();
        lock.unlock();
        handle(std::move(message));
        lock.lock();
    }
}

void Connection::end()
{
    std::lock_guard lock(mutex_);
    end_locked();
}

// Whether the caller is the first to say why the connection ends: each end
// gets one line, from whichever thread sees its cause first. mutex_ is held.
bool Connection::first_to_tell_locked()
{
    const bool first = !end_told_;
    end_told_ = true;
    return first;
}

bool Connection::first_to_tell()
{
    std::lock_guard lock(mutex_);
    return first_to_tell_locked();
}

// mutex_ is held.
void Connection::end_locked()
{
    ended_ = true;
    for (auto &[serial, waiter] : waiters_)
        finish(waiter, DR_DESTROYED);
    waiters_.clear();
    ended_cv_.notify_all();
}

// mutex_ is held.
void Connection::deliver(Reply message)
{
    auto it = waiters_.find(message.msg.request);
    if (it == waiters_.end())
        return;  // nobody waits for it (any more)
    Waiter *w = it->second;
    waiters_.erase(it);
    const auto result = static_cast<DirectResult>(message.msg.result);
    if (w->reply)
        *w->reply = std::move(message);
    finish(w, result);
}

void Connection::handle(Reply message)
{
    const Message &msg = message.msg;
    switch (msg.type) {
    case MsgType::Response: {
        std::lock_guard lock(mutex_);
        deliver(std::move(message));
        return;
    }
    case MsgType::Super: {
        auto answer = Builder::response(msg.serial, DR_UNSUPPORTED, 0);
        post(answer);
        return;
    }
    case MsgType::Request:
        break;
    }
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return;
    }
    std::unique_lock lock(instances_mutex_);
    auto it = instances_.find(msg.instance);
    if (it == instances_.end()) {
        lock.unlock();
        direct_messages_error("Voodoo/Dispatch: Requested instance %u doesn't exist (anymore)!\n", msg.instance);
        if (msg.flags & tvwire::kRespond) {
            auto answer = Builder::response(msg.serial, DR_NOSUCHINSTANCE, 0);
            post(answer);
        }
        return;
    }
    std::shared_ptr<LocalInstance> target = it->second;
    if (msg.flags & tvwire::kAsync) {
        lock.unlock();
        run_async(std::move(message), std::move(target));
        return;
    }
    run_request(msg, target);
}

void Connection::run_request_guarded(const Message &msg, const std::shared_ptr<LocalInstance> &target) noexcept
{
    try {
        run_request(msg, target);
    } catch (const std::exception &) {
        direct_messages_error("Voodoo/Dispatch: Out of memory answering request %u!\n", msg.serial);
    }
}

void Connection::run_request(const Message &msg, const std::shared_ptr<LocalInstance> &target)
{
    DirectResult r = target->dispatch(msg);
    if (r != DR_OK && (msg.flags & tvwire::kRespond)) {
        auto answer = Builder::response(msg.serial, r, 0);
        post(answer);
    }
}

void Connection::run_async(Reply message, std::shared_ptr<LocalInstance> target)
{
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return;
        if (async_running_ >= kMaxAsyncThreads) {
            // Waits its turn, counted against the read-ahead bound.
            queued_bytes_ += held_by(message);
            async_waiting_.push_back({std::move(message), std::move(target)});
            return;
        }
        ++async_running_;
    }
    launch_async({std::move(message), std::move(target)});
}

// async_running_ counts the request already.
void Connection::launch_async(AsyncRequest request)
{
    auto self = shared_from_this();
    try {
        threads_set_->start(ThreadSet::Role::Async, [self, request = std::move(request)]() mutable {
            name_thread("Voodoo Async");
            t_async_for = self.get();
            self->run_request_guarded(request.message.msg, request.target);
            self->async_done();
        });
    } catch (const std::exception &) {
        direct_messages_error("Voodoo/Dispatch: Could not start a thread for an asynchronous request!\n");
        std::lock_guard lock(mutex_);
        --async_running_;
        ended_cv_.notify_all();
    }
}

// An async thread's last step: the next waiting request, if any, gets a
// thread of its own in this one's place.
void Connection::async_done()
{
    AsyncRequest next;
    {
        std::lock_guard lock(mutex_);
        if (closing_ || async_waiting_.empty()) {
            --async_running_;
            ended_cv_.notify_all();
            return;
        }
        next = std::move(async_waiting_.front());
        async_waiting_.pop_front();
        queued_bytes_ -= held_by(next.message);
        space_cv_.notify_one();
    }
    launch_async(std::move(next));
}

void Connection::at_library_end() noexcept
{
    retired().at_end();
    // A connection still open at exit keeps its threads to the end of the
    // process; those that have finished are joined.
    Registry &reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto &[key, c] : reg.open) {
        if (c) {
            c->threads_set_->join(ThreadSet::Which::Finished);
            c->threads_set_->let_go();
        }
    }
}

void Connection::join_closed_for_tests()
{
    retired().join_all();
}

bool Connection::caller_reads_for_tests()
{
    std::lock_guard lock(mutex_);
    return reading_ && !threads_;
}

bool Connection::reader_paused_for_tests()
{
    std::lock_guard lock(mutex_);
    return paused_;
}

void Connection::hold_limit_for_tests(size_t bytes)
{
    g_hold_limit_for_tests.store(bytes);
}

bool Connection::wait_ended_for_tests(int timeout_ms)
{
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
}

}  // namespace tvlink
