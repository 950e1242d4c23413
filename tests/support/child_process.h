// child_process.h - a program started by a test, its output read through
// pipes, its end awaited with a deadline.
//
//   ChildProcess p({"/path/to/program", "--flag"});
//   EXPECT_EQ(p.line(), "ready");        // one line of its standard output
//   EXPECT_EQ(p.end(0, 20s), 7);         // its exit status
//
// A program that has not ended when the object goes is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

class ChildProcess {
public:
    // argv[0] is the program's path. With `capture_errors` its standard
    // error is read through errors(); otherwise it goes where the test's own
    // goes.
    explicit ChildProcess(std::vector<std::string> argv, bool capture_errors = true)
    {
        int out[2], err[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || (capture_errors && pipe2(err, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        if (capture_errors)
            posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
        if (capture_errors) {
            ::close(err[1]);
            err_ = err[0];
        }
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        if (err_ >= 0)
            ::close(err_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // One line of its standard output, without the line end; "" on timeout
    // or end.
    std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            if (!read_some(out_, deadline, &buf_))
                return "";
        }
    }

    // Its standard error up to its end (or `timeout`).
    std::string errors(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (read_some(err_, deadline, &all)) {
        }
        return all;
    }

    // Exit status after `sig` (0 = none sent), 128 + N when signal N ended
    // it, or -1 when it does not end in time.
    int end(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        if (sig)
            kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    // Reads once from fd into *to, waiting until `deadline`; false on
    // timeout or end.
    static bool read_some(int fd, std::chrono::steady_clock::time_point deadline, std::string *to)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        to->append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string buf_;
};
