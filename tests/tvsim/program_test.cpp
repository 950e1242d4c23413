// The program tvsim: serves on the address it is given, prints one line per
// key event, ends with status 0 on SIGTERM or SIGINT.
#include "raw_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;

class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        args.insert(args.begin(), TVSIM_PROGRAM);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, TVSIM_PROGRAM, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start tvsim");
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    // One line of its standard output, without the line end; "" on timeout or end.
    std::string line(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[256];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Exit status after `sig` (0 = none sent), or -1 when it does not end in time.
    int end(int sig, std::chrono::milliseconds timeout = 5s) {
        if (sig) kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

uint16_t port_of(const std::string &listening_line) {
    const auto colon = listening_line.rfind(':');
    return static_cast<uint16_t>(std::stoi(listening_line.substr(colon + 1)));
}

TEST(TvsimProgram, PrintsKeyEventsAndEndsOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        Program p({"--listen", "127.0.0.1:0"});
        const std::string first = p.line();
        ASSERT_EQ(first.rfind("tvsim: listening on 127.0.0.1:", 0), 0u) << first;
        tvsim_test::RawClient c(port_of(first));
        c.super("IDiVine");
        ASSERT_EQ(c.response().new_instance, 1u);
        auto event = tvsim_test::words({1, 2, 0, 0x28, 0, 0, 0x29000001, 0, 0xF500, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        c.send(tvwire::Builder::request(1, 3, tvwire::kRespond).data(event));
        EXPECT_EQ(c.response().result, 0u);
        tvwire::put_u32(event.data() + 4, 1);
        c.send(tvwire::Builder::request(1, 3, tvwire::kRespond).data(event));
        EXPECT_EQ(c.response().result, 0u);
        EXPECT_EQ(p.line(), "key release code=0x29000001 symbol=0xF500");
        EXPECT_EQ(p.line(), "key press code=0x29000001 symbol=0xF500");
        EXPECT_EQ(p.end(sig), 0);
    }
}

TEST(TvsimProgram, RefusesBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1:99999"}, {"--listen", ":2323"}, {"--bogus"}, {"--log"}};
    for (const auto &args : cases) {
        Program p(args);
        EXPECT_EQ(p.end(0), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
    Program help({"--help"});
    EXPECT_EQ(help.line().rfind("usage: tvsim", 0), 0u);
    EXPECT_EQ(help.end(0), 0);
}

}  // namespace
