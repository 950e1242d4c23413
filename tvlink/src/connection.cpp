// connection.cpp - the Voodoo client connection.
#include "connection.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

namespace tvlink {

// A thread waiting in call(). It first spins on `done` for a moment (an
// answer over loopback comes back within that), then sleeps on `cv`. The one
// who finishes it holds `mutex_` and touches it for the last time when it
// sets `done` (or, for a sleeper, when it notifies `cv`, before the sleeper
// can take the lock back): the waiter may be gone right after.
struct Waiter {
    std::condition_variable cv;
    std::atomic<bool> done{false};
    bool sleeping = false;  // guarded by mutex_
    DirectResult result = DR_OK;
    Reply *reply = nullptr;
};

namespace {

using tvwire::Builder;
using tvwire::DecodeStatus;
using tvwire::Message;
using tvwire::MsgType;

constexpr size_t kInputBufferSize = 32768 + tvwire::kMaxMessageSize;
// Bytes of complete messages the IO thread may read ahead of dispatching.
constexpr size_t kQueueLimit = size_t{256} * 1024;

// The connection an async thread runs for (closing from there must not join).
thread_local const Connection *t_async_for = nullptr;

// How long a thread spins for an answer or a message before it sleeps: a
// loopback round trip fits, a slow television does not keep it spinning.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// Spins until `ready()` or kSpin has passed; whether `ready()` became true.
template <class Ready>
bool spin_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
        if (ready())
            return true;
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
            return ready();
    }
}

// Finishes a waiter; mutex_ is held. Its last touch of *w, see Waiter.
void finish(Waiter *w, DirectResult result)
{
    w->result = result;
    const bool sleeping = w->sleeping;
    w->done.store(true, std::memory_order_release);
    if (sleeping)
        w->cv.notify_one();
}

// The open connections by host and port. A null entry marks a connection
// being made; whoever wants the same one waits on `changed` for it.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<std::string, int>, Connection *> open;
};

Registry &registry()
{
    static Registry *r = new Registry;  // never destroyed: threads may outlive static destruction
    return *r;
}

// The IO threads of closed connections. The closing caller does not wait for
// them: each is joined by a later close once it has finished, the rest when
// the library goes (at exit or unload), by which time they have ended.
class Retired {
public:
    void add(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) noexcept
    {
        std::lock_guard lock(mutex_);
        // A finished thread is past its last step: joining it is immediate.
        for (auto &[t, done] : threads_)
            if (done->load(std::memory_order_acquire))
                t.join();
        std::erase_if(threads_, [](const auto &entry) { return !entry.first.joinable(); });
        try {
            threads_.emplace_back(std::move(thread), std::move(finished));
        } catch (const std::bad_alloc &) {
            // It holds its connection itself and ends by itself.
            thread.detach();
        }
    }
    // Joins every retired thread; each has been told to end by its close.
    void join_all()
    {
        std::vector<std::pair<std::thread, std::shared_ptr<const std::atomic<bool>>>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (auto &t : all)
            t.first.join();
    }
    ~Retired() { join_all(); }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<const std::atomic<bool>>>> threads_;
};

Retired &retired()
{
    static Retired r;
    return r;
}

void name_thread(const char *name)
{
    pthread_setname_np(pthread_self(), name);
}

void warn(const char *function, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
void warn(const char *function, int line, const char *format, ...)
{
    if (direct_config->quiet & DMT_WARNING)
        return;
    char text[kLogBufferSize];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    char out[kLogBufferSize + 128];
    int n = std::snprintf(out, sizeof out, " (!!!)  *** WARNING [%s] *** [connection.cpp:%d in %s()]\n", text,
                          line, function);
    if (n > 0)
        log_write(out, static_cast<size_t>(n) < sizeof out ? static_cast<size_t>(n) : sizeof out - 1);
}

// strerror() for any thread.
std::string errno_text(int err)
{
    char buf[128];
    return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

DirectResult errno_result(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
        return DR_ACCESSDENIED;
    case ENOENT:
        return DR_FILENOTFOUND;
    case EAGAIN:
    case EBUSY:
        return DR_BUSY;
    default:
        return DR_FAILURE;
    }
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
        direct_messages_derror(r, "Voodoo/Client: Could not connect to '%s:%d' (%s)!\n", host.c_str(), port,
                               errno_text(err).c_str());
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
    : fd_(fd), key_(std::move(host), port), registered_(registered)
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
    std::shared_ptr<Connection> c;
    try {
        c.reset(new Connection(fd, host, port, true));
    } catch (const std::bad_alloc &) {
        ::close(fd);
        throw;
    }
    try {
        c->start();
    } catch (const std::system_error &e) {
        direct_messages_error("Voodoo/Client: Could not start the IO thread for '%s' (%s)!\n", target.c_str(),
                              e.what());
        return DR_FAILURE;
    }
    c->self_ = c;
    *out = std::move(c);
    return DR_OK;
}

Connection *Connection::adopt_for_tests(int fd, const std::string &name)
{
    std::shared_ptr<Connection> c(new Connection(fd, name, 0, false));
    c->self_ = c;
    c->start();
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

void Connection::start()
{
    // The IO thread starts the dispatch thread, so that the caller can send
    // its first request and have its answer meanwhile.
    auto self = shared_from_this();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    io_thread_ = start_thread([self, finished]() mutable {
        self->io_loop_guarded();
        self.reset();  // the last reference closes the socket
        finished->store(true, std::memory_order_release);
    });
    io_finished_ = std::move(finished);
    retired();  // made before the first connection, so it outlives them all
}

void Connection::close()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        wake_dispatch();
    }
    ::shutdown(fd_, SHUT_RDWR);
    space_cv_.notify_all();
    // Both threads end at once now; the IO thread joins the dispatch thread.
    retired().add(std::move(io_thread_), std::move(io_finished_));
    if (on_dispatch_thread() || t_async_for == this)
        return;  // closed by a listener releasing the last interface
    // No listener of this connection runs once the last release returns.
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [this] { return !dispatching_ && async_running_ == 0; });
}

bool Connection::has_ended()
{
    std::lock_guard lock(mutex_);
    return ended_ || input_ended_;
}

bool Connection::on_dispatch_thread() const
{
    return std::this_thread::get_id() == dispatch_id_.load();
}

DirectResult Connection::refuse_from_dispatch(const char *what)
{
    direct_messages_error("Voodoo/Manager: %s from the dispatch thread would never be answered, refused!\n",
                          what);
    return DR_LOCKED;
}

DirectResult Connection::send(Builder &msg, uint32_t *serial_out, Waiter *waiter)
{
    if (msg.message_size() > tvwire::kMaxMessageSize) {
        warn(__func__, __LINE__, "Voodoo/Manager: Message size %u exceeds maximum message size of %u!",
             msg.message_size(), tvwire::kMaxMessageSize);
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
            awaited_.store(waiters_.size(), std::memory_order_relaxed);
        }
    }
    if (serial_out)
        *serial_out = serial;
    if (!send_all(fd_, bytes.data(), bytes.size())) {
        const int err = errno;
        direct_messages_error("Voodoo/Manager: Sending to '%s' failed (%s), closing the connection!\n",
                              host_.c_str(), errno_text(err).c_str());
        ::shutdown(fd_, SHUT_RDWR);
        if (waiter) {
            std::lock_guard lock(mutex_);
            waiters_.erase(serial);
            awaited_.store(waiters_.size(), std::memory_order_relaxed);
            return DR_DESTROYED;
        }
    }
    return DR_OK;
}

DirectResult Connection::call(Builder &msg, Reply *reply)
{
    if (on_dispatch_thread())
        return refuse_from_dispatch("A synchronous request");
    Waiter waiter;
    waiter.reply = reply;
    DirectResult r = send(msg, nullptr, &waiter);
    if (r != DR_OK)
        return r;
    bool answered = false;
    if (answer_spin_.worth_it()) {
        answered = spin_until([&] { return waiter.done.load(std::memory_order_acquire); });
        answer_spin_.record(answered);
    }
    if (!answered) {
        std::unique_lock lock(mutex_);
        waiter.sleeping = true;
        waiter.cv.wait(lock, [&] { return waiter.done.load(std::memory_order_relaxed); });
    }
    return waiter.result;
}

DirectResult Connection::post(Builder &msg)
{
    return send(msg, nullptr, nullptr);
}

uint32_t Connection::register_local(std::shared_ptr<LocalInstance> instance)
{
    std::lock_guard lock(instances_mutex_);
    const uint32_t id = ++last_instance_;
    instances_[id] = std::move(instance);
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

void Connection::io_loop_guarded() noexcept
{
    name_thread("Voodoo IO");
    try {
        io_loop();
    } catch (const std::exception &) {
        direct_messages_error("Voodoo/Manager: Out of memory reading from '%s', closing the connection!\n",
                              host_.c_str());
    }
    ::shutdown(fd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        input_ended_ = true;
        wake_dispatch();
    }
    if (dispatch_thread_.joinable())
        dispatch_thread_.join();
    else
        end();
}

void Connection::io_loop()
{
    std::vector<uint8_t> buf(kInputBufferSize);
    std::vector<std::vector<uint8_t>> complete;
    size_t have = 0;
    bool malformed = false;
    const char *why = nullptr;
    bool just_read = false;
    // The dispatch thread is started once the first answer (the caller's
    // super) is in, or before this thread first sleeps in recv().
    auto start_dispatch = [&] {
        if (dispatch_thread_.joinable())
            return true;
        try {
            auto self = shared_from_this();
            dispatch_thread_ = start_thread([self] { self->dispatch_loop_guarded(); });
        } catch (const std::exception &) {
            direct_messages_error("Voodoo/Manager: Could not start the dispatch thread, closing the connection!\n");
            return false;
        }
        return true;
    };
    while (!malformed) {
        ssize_t n = spin_receive(buf.data() + have, buf.size() - have, just_read);
        if (n < 0 && errno == EAGAIN) {
            if (!start_dispatch())
                break;
            n = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
        }
        just_read = n > 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        size_t off = 0;
        complete.clear();
        for (;;) {
            auto r = tvwire::decode(std::span<const uint8_t>(buf.data() + off, have - off));
            if (r.status == DecodeStatus::NeedMore)
                break;
            if (r.status == DecodeStatus::Malformed) {
                malformed = true;
                why = r.error;
                break;
            }
            complete.emplace_back(buf.begin() + static_cast<long>(off),
                                  buf.begin() + static_cast<long>(off + r.consumed));
            off += r.consumed;
        }
        if (!complete.empty() && !pass_on(complete))
            break;
        if (!start_dispatch())
            break;
        std::memmove(buf.data(), buf.data() + off, have - off);
        have -= off;
    }
    if (malformed) {
        direct_messages_error("Voodoo/Manager: Malformed message from '%s' (%s), closing the connection!\n",
                              host_.c_str(), why);
    }
}

ssize_t Connection::spin_receive(uint8_t *p, size_t n, bool just_read)
{
    // Right after a message, or while a request waits for its answer, more
    // is due soon: spin on the socket a moment before sleeping in recv().
    if ((just_read || awaited_.load(std::memory_order_relaxed) > 0) && socket_spin_.worth_it()) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned i = 1;; ++i) {
            ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
            if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                socket_spin_.record(true);
                return got;
            }
            cpu_relax();
            if (i % 8 == 0 && std::chrono::steady_clock::now() >= until)
                break;
        }
        socket_spin_.record(false);
    }
    errno = EAGAIN;
    return -1;
}

bool Connection::pass_on(std::vector<std::vector<uint8_t>> &complete)
{
    std::unique_lock lock(mutex_);
    bool queued = false;
    for (auto &bytes : complete) {
        // A response goes straight to its waiter while the dispatch thread
        // has nothing in hand and nothing waits before it; otherwise it waits
        // its turn behind what arrived first.
        if (queue_.empty() && !dispatching_) {
            auto r = tvwire::decode(bytes);
            if (r.status == DecodeStatus::Ok && r.message.type == MsgType::Response) {
                deliver(std::move(bytes), r.message);
                continue;
            }
        }
        space_cv_.wait(lock, [this] { return queued_bytes_ < kQueueLimit || closing_; });
        if (closing_)
            return false;
        queued_bytes_ += bytes.size();
        queue_.push_back(std::move(bytes));
        queued = true;
    }
    if (queued)
        wake_dispatch();
    return true;
}

// mutex_ is held.
void Connection::wake_dispatch()
{
    news_.fetch_add(1, std::memory_order_release);
    queue_cv_.notify_one();
}

void Connection::dispatch_loop_guarded() noexcept
{
    name_thread("Voodoo Dispatch");
    dispatch_id_.store(std::this_thread::get_id());
    try {
        dispatch_loop();
    } catch (const std::exception &) {
        direct_messages_error("Voodoo/Dispatch: Out of memory delivering from '%s', closing the connection!\n",
                              host_.c_str());
        ::shutdown(fd_, SHUT_RDWR);
        std::lock_guard lock(mutex_);
        dispatching_ = false;
        ended_cv_.notify_all();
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
        auto ready = [this] { return !queue_.empty() || input_ended_ || closing_; };
        if (!ready()) {
            // Spin for the next message before sleeping for it.
            const unsigned seen = news_.load(std::memory_order_relaxed);
            lock.unlock();
            if (dispatch_spin_.worth_it())
                dispatch_spin_.record(spin_until([&] { return news_.load(std::memory_order_acquire) != seen; }));
            lock.lock();
            queue_cv_.wait(lock, ready);
        }
        // A closing connection drops what is left: the requests would be
        // refused and nobody waits for the responses.
        if (closing_ || queue_.empty())
            break;
        std::vector<uint8_t> bytes = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= bytes.size();
        dispatching_ = true;
        space_cv_.notify_one();
        lock.unlock();
        handle(std::move(bytes));
        lock.lock();
    }
}

void Connection::end()
{
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (auto &[serial, waiter] : waiters_)
        finish(waiter, DR_DESTROYED);
    waiters_.clear();
    awaited_.store(0, std::memory_order_relaxed);
    ended_cv_.notify_all();
}

void Connection::deliver(std::vector<uint8_t> bytes, const Message &msg)
{
    auto it = waiters_.find(msg.request);
    if (it == waiters_.end())
        return;  // nobody waits for it (any more)
    Waiter *w = it->second;
    waiters_.erase(it);
    awaited_.store(waiters_.size(), std::memory_order_relaxed);
    if (w->reply) {
        // Moving the vector keeps its storage, so the views stay valid.
        w->reply->bytes = std::move(bytes);
        w->reply->msg = msg;
    }
    finish(w, static_cast<DirectResult>(msg.result));
}

void Connection::handle(std::vector<uint8_t> bytes)
{
    auto r = tvwire::decode(bytes);  // checked by the IO thread already
    if (r.status != DecodeStatus::Ok)
        return;
    const Message &msg = r.message;
    switch (msg.type) {
    case MsgType::Response: {
        std::lock_guard lock(mutex_);
        deliver(std::move(bytes), msg);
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
        run_async(std::move(bytes), std::move(target));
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

void Connection::run_async(std::vector<uint8_t> bytes, std::shared_ptr<LocalInstance> target)
{
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return;
        if (async_running_ >= kMaxAsyncThreads) {
            // Waits its turn, counted against the read-ahead bound.
            queued_bytes_ += bytes.size();
            async_waiting_.push_back({std::move(bytes), std::move(target)});
            return;
        }
        ++async_running_;
    }
    launch_async({std::move(bytes), std::move(target)});
}

// async_running_ counts the request already.
void Connection::launch_async(AsyncRequest request)
{
    auto self = shared_from_this();
    try {
        start_thread([self, request = std::move(request)]() mutable {
            name_thread("Voodoo Async");
            t_async_for = self.get();
            auto r = tvwire::decode(request.bytes);
            if (r.status == DecodeStatus::Ok)
                self->run_request_guarded(r.message, request.target);
            self->async_done();
        }).detach();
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
        queued_bytes_ -= next.bytes.size();
        space_cv_.notify_one();
    }
    launch_async(std::move(next));
}

void Connection::join_closed_for_tests()
{
    retired().join_all();
}

bool Connection::wait_ended_for_tests(int timeout_ms)
{
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
}

}  // namespace tvlink
