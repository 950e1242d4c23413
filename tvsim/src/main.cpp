// tvsim - the television simulator as a program. Serves until SIGINT or
// SIGTERM, printing one line per key event it receives.
#include "tvsim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: tvsim [--listen HOST:PORT] [--log FILE] [--discoverable]\n"
                 "  --listen HOST:PORT  address to serve on (default 127.0.0.1:2323; port 0 = any free port)\n"
                 "  --log FILE          append one JSON line per key event, call, listen and connection\n"
                 "  --discoverable      answer UDP discovery on port 2323 (inside a network namespace only)\n"
                 "A value may also follow its option after '=': --listen=HOST:PORT, --log=FILE.\n");
}

// "HOST:PORT" or "[V6HOST]:PORT".
bool parse_listen(const std::string &s, tvsim::Options *o) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon + 1 == s.size()) return false;
    std::string host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;
    const std::string port = s.substr(colon + 1);
    char *end = nullptr;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (*end != '\0' || p > 65535 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    o->host = host;
    o->port = static_cast<uint16_t>(p);
    return true;
}

// An option that takes a value, as "--name VALUE" or "--name=VALUE". Returns
// false when `arg` is not that option; else sets *value to the value, or to
// nullptr when there is none or it is empty (the option ends the line, or
// "=" ends the argument).
bool option_value(const std::string &arg, const char *name, int argc, char **argv, int *i, const char **value) {
    const size_t n = std::strlen(name);
    if (arg.compare(0, n, name) != 0) return false;
    if (arg.size() == n) {
        *value = *i + 1 < argc ? argv[++*i] : nullptr;
        if (*value && !**value) *value = nullptr;
        return true;
    }
    if (arg[n] != '=') return false;
    *value = arg.size() > n + 1 ? argv[*i] + n + 1 : nullptr;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    tvsim::Options options;
    options.port = 2323;
    options.print_events = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = nullptr;
        if (option_value(arg, "--listen", argc, argv, &i, &value)) {
            if (!value) {
                std::fprintf(stderr, "tvsim: --listen needs HOST:PORT\n");
                return 2;
            }
            if (!parse_listen(value, &options)) {
                std::fprintf(stderr, "tvsim: bad --listen value '%s' (HOST:PORT)\n", value);
                return 2;
            }
        } else if (option_value(arg, "--log", argc, argv, &i, &value)) {
            if (!value) {
                std::fprintf(stderr, "tvsim: --log needs FILE\n");
                return 2;
            }
            options.log_path = value;
        } else if (arg == "--discoverable") {
            options.discoverable = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tvsim: unknown argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    // The signals are taken synchronously below; every thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        tvsim::Simulator sim(options);
        std::printf("tvsim: listening on %s\n", sim.remote().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tvsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
