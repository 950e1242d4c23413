// The program tvsim: serves on the address it is given, prints one line per
// key event, ends with status 0 on SIGTERM or SIGINT; a refused argument
// ends it with status 2 and a line that names what is wrong.
#include "raw_client.h"

#include "../support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// tvsim with the given arguments.
class Program : public ChildProcess {
public:
    // Passes the argument list to ChildProcess with TVSIM_PROGRAM put in front, so each case lists
    // only tvsim's own arguments.
    explicit Program(std::vector<std::string> args) : ChildProcess(with_program(std::move(args))) {}

private:
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), TVSIM_PROGRAM);
        return args;
    }
};

uint16_t port_of(const std::string &listening_line) {
    const auto colon = listening_line.rfind(':');
    return static_cast<uint16_t>(std::stoi(listening_line.substr(colon + 1)));
}

TEST(TvsimProgram, PrintsKeyEventsAndEndsOnSignal) {
    // A fresh Program for each signal, so SIGTERM and SIGINT are each checked on a process that
    // has served a client.
    for (int sig : {SIGTERM, SIGINT}) {
        // Port 0 leaves the choice of port to the system; the first line of output tells which
        // port was taken.
        Program p({"--listen", "127.0.0.1:0"});
        const std::string first = p.line();
        ASSERT_EQ(first.rfind("tvsim: listening on 127.0.0.1:", 0), 0u) << first;
        tvsim_test::RawClient c(port_of(first));
        c.super("IDiVine");
        ASSERT_EQ(c.response().new_instance, 1u);
        // Word 1 is the event type: 2 here, which tvsim prints as a release; the code and symbol
        // are words 6 and 8.
        auto event = tvsim_test::words({1, 2, 0, 0x28, 0, 0, 0x29000001, 0, 0xF500, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        c.send(tvwire::Builder::request(1, 3, tvwire::kRespond).data(event));
        EXPECT_EQ(c.response().result, 0u);
        // Byte offset 4 is word 1: setting it to 1 turns the same event into a press.
        tvwire::put_u32(event.data() + 4, 1);
        c.send(tvwire::Builder::request(1, 3, tvwire::kRespond).data(event));
        EXPECT_EQ(c.response().result, 0u);
        // The lines come in the order the events were sent, release first.
        EXPECT_EQ(p.line(), "key release code=0x29000001 symbol=0xF500");
        EXPECT_EQ(p.line(), "key press code=0x29000001 symbol=0xF500");
        EXPECT_EQ(p.end(sig), 0);
    }
}

TEST(TvsimProgram, RefusesBadArguments) {
    // A port with no ':', a port above 65535, an empty host, an unknown option and --log with no
    // file.
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1:99999"}, {"--listen", ":2323"}, {"--bogus"}, {"--log"}};
    for (const auto &args : cases) {
        Program p(args);
        EXPECT_EQ(p.end(0), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
    Program help({"--help"});
    // --help is not a refusal: the usage line and status 0.
    EXPECT_EQ(help.line().rfind("usage: tvsim", 0), 0u);
    EXPECT_EQ(help.end(0), 0);
}

// A value missing, or after '=', and what tvsim says to each refusal: the
// first line of its standard error.
TEST(TvsimProgram, NamesWhatAnArgumentLacks) {
    struct Case {
        std::vector<std::string> args;
        const char *first_line;
    };
    // A missing value is named the same way at the end of the list, after '=', as an empty word,
    // or after other options that are valid.
    const Case cases[] = {
        {{"--listen"}, "tvsim: --listen needs HOST:PORT"},
        {{"--listen="}, "tvsim: --listen needs HOST:PORT"},
        {{"--listen", ""}, "tvsim: --listen needs HOST:PORT"},
        {{"--log", "x.log", "--listen"}, "tvsim: --listen needs HOST:PORT"},
        {{"--log"}, "tvsim: --log needs FILE"},
        {{"--log="}, "tvsim: --log needs FILE"},
        {{"--listen", "127.0.0.1:0", "--log"}, "tvsim: --log needs FILE"},
        {{"--listen=127.0.0.1"}, "tvsim: bad --listen value '127.0.0.1' (HOST:PORT)"},
        {{"--listen=:2323"}, "tvsim: bad --listen value ':2323' (HOST:PORT)"},
        {{"--listenx=127.0.0.1:0"}, "tvsim: unknown argument '--listenx=127.0.0.1:0'"},
        {{"--log-file=x.log"}, "tvsim: unknown argument '--log-file=x.log'"},
        {{"--discoverable=yes"}, "tvsim: unknown argument '--discoverable=yes'"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const auto &a : c.args) shown += " '" + a + "'";
        Program p(c.args);
        const std::string errors = p.errors();
        // With no newline, find returns npos and the whole of the error text is compared.
        EXPECT_EQ(errors.substr(0, errors.find('\n')), c.first_line) << shown;
        EXPECT_EQ(p.end(0), 2) << shown;
    }
}

// Both forms of --listen and --log: the simulator serves where it is told and
// logs the connection into the file it is given.
TEST(TvsimProgram, TakesValuesAfterEqualsOrApart) {
    const std::string log = testing::TempDir() + "tvsim_program_test.log";
    const std::vector<std::vector<std::string>> cases = {
        {"--listen=127.0.0.1:0", "--log=" + log},
        {"--listen", "127.0.0.1:0", "--log=" + log},
        {"--listen=127.0.0.1:0", "--log", log},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += " '" + a + "'";
        // Removed before each case, so a log found afterwards was written by this run.
        std::remove(log.c_str());
        Program p(args);
        const std::string first = p.line();
        ASSERT_EQ(first.rfind("tvsim: listening on 127.0.0.1:", 0), 0u) << shown << ": " << first;
        {
            tvsim_test::RawClient c(port_of(first));
            c.super("IDiVine");
            EXPECT_EQ(c.response().new_instance, 1u) << shown;
        }
        EXPECT_EQ(p.end(SIGTERM), 0) << shown;
        FILE *f = std::fopen(log.c_str(), "r");
        ASSERT_NE(f, nullptr) << shown << ": no log file " << log;
        char line[512] = {};
        // Only the first line is read; it must contain "connect".
        EXPECT_NE(std::fgets(line, sizeof line, f), nullptr) << shown << ": the log is empty";
        std::fclose(f);
        EXPECT_NE(std::string(line).find("connect"), std::string::npos) << shown << ": " << line;
    }
    std::remove(log.c_str());
}

}  // namespace
