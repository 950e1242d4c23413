// netns.h - two network namespaces that a test creates for itself, joined
// by a veth pair in 10.213.0.0/24 that exists only inside them, and child
// processes that run inside one of them. Nothing here sends from the host's
// own namespace; without root (or where namespaces cannot be made) the tests
// that use them are skipped.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <play.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace netns {

using Clock = std::chrono::steady_clock;

// Runs a program without a shell; bounded to 10 s. Returns its exit status.
inline int run(const std::vector<std::string> &args)
{
    std::vector<std::string> copy(args);
    std::vector<char *> argv;
    for (auto &s : copy)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

inline bool enter_netns(const std::string &name)
{
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// A child process that runs `body` inside namespace `ns` and reports through
// a pipe; it never runs `body` when it could not enter the namespace.
struct Child {
    pid_t pid = -1;
    int out = -1;  // read end: whatever the child writes to its fd 1 and 2
};

template <typename F>
Child spawn_in(const std::string &ns, F body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (!enter_netns(ns))
            _exit(99);
        body();
        _exit(0);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// Everything the child wrote until it ended (or `limit` passed; then it is killed).
inline std::string finish(Child &c, std::chrono::milliseconds limit, int *status)
{
    std::string text;
    auto end = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{c.out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[1024];
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (waitpid(c.pid, status, WNOHANG) != c.pid) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, status, 0);
    }
    close(c.out);
    return text;
}

// Reads one byte (the responder's "ready") within `limit`.
inline bool wait_ready(const Child &c, std::chrono::milliseconds limit)
{
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char b;
    return read(c.out, &b, 1) == 1 && b == 'R';
}

// In a child: a UDP socket on the discovery port of every address of its
// namespace, as a television's player has; "R" on fd 1 once it is bound.
inline int player_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(tvwire::play::kPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        _exit(98);
    if (write(1, "R", 1) != 1)
        _exit(97);
    return fd;
}

// Namespaces A and B (10.213.0.1 and 10.213.0.2), made before each test and
// removed after it.
class TwoNamespaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        const std::string tag = tag_ + std::to_string(getpid());
        a_ = tag + "a";
        b_ = tag + "b";
        cleanup();
        if (run({"ip", "netns", "add", a_}) != 0) {
            GTEST_SKIP() << "cannot create network namespaces here (ip netns add failed)";
        }
        created_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", b_},
            {"ip", "-n", a_, "link", "add", "vdisca", "type", "veth", "peer", "name", "vdiscb", "netns", b_},
            {"ip", "-n", a_, "addr", "add", "10.213.0.1/24", "brd", "+", "dev", "vdisca"},
            {"ip", "-n", b_, "addr", "add", "10.213.0.2/24", "brd", "+", "dev", "vdiscb"},
            {"ip", "-n", a_, "link", "set", "lo", "up"},
            {"ip", "-n", b_, "link", "set", "lo", "up"},
            {"ip", "-n", a_, "link", "set", "vdisca", "up"},
            {"ip", "-n", b_, "link", "set", "vdiscb", "up"},
        };
        for (const auto &step : steps) {
            if (run(step) != 0) {
                std::string text;
                for (const auto &s : step)
                    text += s + " ";
                GTEST_SKIP() << "cannot set up the test network: " << text;
            }
        }
    }

    void TearDown() override
    {
        if (created_)
            cleanup();
    }

    void cleanup()
    {
        run({"ip", "netns", "del", a_});
        run({"ip", "netns", "del", b_});
    }

    explicit TwoNamespaces(const char *tag) : tag_(tag) {}

    const char *tag_;  // names both namespaces, with the test's process id
    std::string a_, b_;
    bool created_ = false;
};

}  // namespace netns
