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
                 "  --discoverable      answer UDP discovery on port 2323 (inside a network namespace only)\n");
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

}  // namespace

int main(int argc, char **argv) {
    tvsim::Options options;
    options.port = 2323;
    options.print_events = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--listen" && i + 1 < argc) {
            if (!parse_listen(argv[++i], &options)) {
                std::fprintf(stderr, "tvsim: bad --listen value '%s' (HOST:PORT)\n", argv[i]);
                return 2;
            }
        } else if (arg == "--log" && i + 1 < argc) {
            options.log_path = argv[++i];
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
