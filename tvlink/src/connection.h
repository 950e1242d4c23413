// connection.h - one Voodoo client connection to a television.
//
// One connection per host and port per process, shared by every interface
// that reaches it and closed when the last reference goes. Messages are sent
// by the calling thread.
//
// Reading. While no listener is registered, only answers can come: a caller
// that waits for its answer reads the socket itself (one reader at a time;
// the others sleep, and the reader hands each answer it reads to its
// waiter), so such a connection runs no thread of its own. The first
// listener, or a request from the television met by a reading caller,
// starts the connection's two threads: "Voodoo IO" takes over the reading
// (from the reading caller, if one reads at that moment) and checks every
// message with the codec, "Voodoo Dispatch" runs the requests addressed to
// this side's own instances (listeners) one after another. From then on
// messages are handled in arrival order: a response goes from the reader
// straight to the request that waits for it while the dispatch thread is
// idle, and waits in the dispatch queue behind whatever came before it
// otherwise. A request flagged asynchronous runs on a short-lived "Voodoo
// Async" thread instead, at most kMaxAsyncThreads of them at once.
//
// The reader's invariant: whenever a caller waits for an answer and the
// input has not ended, someone holds the reader's turn (and reads, or is
// about to), or has been woken to take it. Whoever lets go of the turn
// calls pass_reading(), which wakes the next reader: the IO thread once it
// runs, else the first waiting caller. The IO thread is started and known
// to run (threads_) in one step under mutex_, and it looks at the turn only
// under mutex_, so no hand-over can miss it.
//
// Back-pressure. While nobody waits for an answer, the reader pauses once
// kQueueLimit bytes wait for the dispatch and async threads. While a caller
// waits, its answer may lie behind them (a handler that calls back waits for
// it), so the reader goes on, up to kHoldLimit; a peer that sends more than
// that ahead of an answer ends the connection (one error line; every waiting
// call gets 21).
//
// The last release shuts the socket at once and waits only for a listener
// that is still running (unless it is itself one of them); the threads then
// end by themselves. No thread of a connection ever joins another: each
// one's handle is kept in the connection's ThreadSet, which a later close
// joins once that thread has finished, and the library's end (exit or
// unload) joins every thread that cannot be waiting for a listener and lets
// the others go (see connection.cpp). So exit() ends the process from
// anywhere, a handler included, and a library unloaded after every
// module's _Exit leaves no thread of its own behind.
#pragma once

#include <direct.h>
#include <wire.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tvlink {

// A message as received, decoded once: `msg` holds views into `bytes`, so
// it moves (the vector keeps its storage) but is never copied.
struct Reply {
    std::vector<uint8_t> bytes;
    tvwire::Message msg;

    Reply() = default;
    Reply(Reply &&) = default;
    Reply &operator=(Reply &&) = default;
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
};

// An object of this side that the peer may address (a listener).
class LocalInstance {
public:
    virtual ~LocalInstance() = default;
    // Runs one request addressed to this instance. A non-zero result is sent
    // back (with no blocks) when the request asked for a response.
    virtual DirectResult dispatch(const tvwire::Message &request) = 0;
};

class ThreadSet;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The shared connection to host:port (port 0 = 2323), connecting when
    // there is none yet; an empty host is found by broadcast discovery.
    // Every successful acquire() is balanced by one release().
    static DirectResult acquire(const std::string &host, int port, Connection **ret);
    void add_ref();
    void release();

    // Sends `msg` (a super, or a request flagged kRespond) and waits, without
    // a time limit, for its response; the response's result is returned and
    // the response itself stored in *reply. 21 when the connection ends.
    DirectResult call(tvwire::Builder &msg, Reply *reply);
    // Sends a request that expects no response. Dropped (and DR_OK) when the
    // connection has ended.
    DirectResult post(tvwire::Builder &msg);

    // Local instances, numbered 1, 2, ... on this connection, never reused.
    // The first one starts the connection's threads; std::system_error when
    // they cannot start (and nothing is registered then).
    uint32_t register_local(std::shared_ptr<LocalInstance> instance);
    void unregister_local(uint32_t id);

    // Whether no more answers can come (the input has ended, or the peer has
    // closed a connection that nobody reads).
    bool has_ended();
    // Whether the connection runs its IO and dispatch threads.
    bool threads_started();
    // Whether the connection is closing and none of its listeners runs, nor
    // can start any more: its threads then end without waiting for anyone.
    bool no_listener_runs();

    // Whether the calling thread is this connection's dispatch thread; a
    // synchronous request from there could never be answered.
    bool on_dispatch_thread() const;
    // Prints the error line for such a request and returns DR_LOCKED.
    static DirectResult refuse_from_dispatch(const char *what);

    // The library's end (exit, or unload): the threads of closed
    // connections are joined where no listener holds them up, the others
    // let go to end with the process.
    static void at_library_end() noexcept;

    // Tests: a connection over an already connected socket, outside the
    // registry; released with release() like any other.
    static Connection *adopt_for_tests(int fd, const std::string &name);
    // Tests: whether a caller reads the socket itself at the moment.
    bool caller_reads_for_tests();
    // Tests: whether the reader pauses because the queue is full.
    bool reader_paused_for_tests();
    // Tests: the bound on what the reader holds while a caller waits
    // (0: the default, 64 MiB); for the connections made from now on.
    static void hold_limit_for_tests(size_t bytes);
    // Tests: waits until the connection has ended (bounded by timeout_ms).
    bool wait_ended_for_tests(int timeout_ms);
    // Tests: waits until the threads of every closed connection have ended,
    // so that nothing of those connections is left in memory.
    static void join_closed_for_tests();

    ~Connection();

private:
    Connection(int fd, std::string host, int port, bool registered);
    // Discovers (empty host) and connects, without the registry held.
    static DirectResult open_new(const std::string &host, int port, std::shared_ptr<Connection> *out);
    void close();

    // Reading, by whoever holds the reader's turn (a waiting caller or the
    // IO thread). read_some() reads once and hands out every complete
    // message (hand_out_complete()); anything but More ends the input: the
    // peer closed, a message was malformed, or memory ran out (each but the
    // first with its error line).
    enum class Read { More, Ended, OutOfMemory };
    Read read_some() noexcept;
    Read hand_out_complete();
    bool hand_out(Reply message);
    bool wait_for_room(std::unique_lock<std::mutex> &lock, size_t size);
    bool overflow(std::unique_lock<std::mutex> &lock);
    void input_over(std::unique_lock<std::mutex> &lock);
    void pass_reading(std::unique_lock<std::mutex> &lock);

    // The threads.
    void start_threads();
    bool io_loop();
    void io_loop_guarded() noexcept;
    void dispatch_loop();
    void dispatch_loop_guarded() noexcept;
    void wake_dispatch();
    void deliver(Reply message);
    void handle(Reply message);
    void run_request(const tvwire::Message &msg, const std::shared_ptr<LocalInstance> &target);
    void run_request_guarded(const tvwire::Message &msg, const std::shared_ptr<LocalInstance> &target) noexcept;
    // Asynchronous requests: each runs on a "Voodoo Async" thread of its
    // own, at most kMaxAsyncThreads at once; the others wait in order.
    struct AsyncRequest {
        Reply message;
        std::shared_ptr<LocalInstance> target;
    };
    static constexpr int kMaxAsyncThreads = 16;
    void run_async(Reply message, std::shared_ptr<LocalInstance> target);
    void launch_async(AsyncRequest request);
    void async_done();
    void end();
    void end_locked();
    bool first_to_tell_locked();
    bool first_to_tell();
    DirectResult send(tvwire::Builder &msg, struct Waiter *waiter);

    const int fd_;
    const std::pair<std::string, int> key_;  // host and port, as registered
    const std::string &host_ = key_.first;
    const bool registered_;
    int refs_ = 1;                      // guarded by the registry lock
    std::shared_ptr<Connection> self_;  // the references' share; dropped by the last release()

    // Sending: the serial counter and the socket's write side.
    std::mutex send_mutex_;
    uint32_t next_serial_ = 0;

    // The input, used by the reader only.
    std::vector<uint8_t> input_;
    size_t input_have_ = 0;

    // State shared by the callers and the threads.
    std::mutex mutex_;
    std::condition_variable queue_cv_;
    std::condition_variable ended_cv_;
    std::condition_variable space_cv_;             // the reader waits here for room in the queue
    std::condition_variable reader_cv_;            // the IO thread waits here for its turn
    bool reading_ = false;                         // someone holds the reader's turn
    bool threads_ = false;                         // the IO thread is started (it reads from now on)
    bool paused_ = false;                          // the reader waits on space_cv_
    std::deque<Reply> queue_;                      // for the dispatch thread, in arrival order
    size_t queued_bytes_ = 0;                      // what queue_ and async_waiting_ hold (held_by())
    const size_t hold_limit_;                      // kHoldLimit, or a test's
    bool input_ended_ = false;                     // nothing more will be read
    bool ended_ = false;                           // no more responses will come
    bool closing_ = false;                         // the last reference is gone
    bool end_told_ = false;                        // a line has said why the connection ends
    bool dispatching_ = false;                     // the dispatch thread has a message in hand
    std::map<uint32_t, struct Waiter *> waiters_;  // by request serial
    int async_running_ = 0;                        // async threads started and not yet done
    std::deque<AsyncRequest> async_waiting_;       // their bytes count in queued_bytes_

    // Local instances; held while a request runs on the dispatch thread, so
    // that an instance is not removed while it runs.
    std::recursive_mutex instances_mutex_;
    std::map<uint32_t, std::shared_ptr<LocalInstance>> instances_;
    uint32_t last_instance_ = 0;

    // Every thread this connection has started; shared with the library's
    // list of closed connections once it closes.
    const std::shared_ptr<ThreadSet> threads_set_;
    std::atomic<std::thread::id> dispatch_id_{};
};

}  // namespace tvlink
