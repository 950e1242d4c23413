// A program that ends itself with exit(7), from wherever its arguments say:
//
//   exit_child WHERE ENDED
//
// WHERE names who calls exit() and what the program's OnAlarm handler does
// with each notification the television sends it, in order:
//
//   handler          the first handler calls exit()
//   main             the first handler blocks; the main thread calls exit()
//                    once it has seen it start (with ENDED, the handler
//                    returns after a while: the modules' _Exit waits for it)
//   after-blocked    the first handler blocks for good, the second one calls
//                    exit()
//
// ENDED is "ended" when the modules' _Exit (plfapiinfra, then kvApi) comes
// before exit(), "open" when it does not. The modules are started with the
// television named in FDARGS; the program prints "ready" once it listens.
#include <kvApi_client.h>
#include <plfapiinfra_client.h>
#include <plfapiinfra_interface.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

enum class Action { Exit, Block, BlockForGood, Ignore };

std::atomic<int> g_heard{0};
std::atomic<bool> g_blocking{false};
Action g_actions[2] = {Action::Ignore, Action::Ignore};
bool g_ended = false;

[[noreturn]] void end_program()
{
    if (g_ended) {
        plfapiinfra_Exit();
        kvApi_Exit();
    }
    std::exit(7);
}

[[noreturn]] void block_for_good()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

extern "C" void plfapiinfra_clkntf_OnAlarm(void)
{
    const int n = g_heard.fetch_add(1);
    switch (n < 2 ? g_actions[n] : Action::Ignore) {
    case Action::Exit:
        end_program();
    case Action::Block:
        g_blocking = true;
        if (!g_ended)
            block_for_good();
        // The main thread's _Exit waits for this handler to return.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return;
    case Action::BlockForGood:
        g_blocking = true;
        block_for_good();
    case Action::Ignore:
        return;
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: exit_child handler|main|after-blocked ended|open\n");
        return 2;
    }
    const char *where = argv[1];
    g_ended = std::strcmp(argv[2], "ended") == 0;
    bool from_main = false;
    if (std::strcmp(where, "handler") == 0) {
        g_actions[0] = Action::Exit;
    } else if (std::strcmp(where, "main") == 0) {
        g_actions[0] = Action::Block;
        from_main = true;
    } else if (std::strcmp(where, "after-blocked") == 0) {
        g_actions[0] = Action::BlockForGood;
        g_actions[1] = Action::Exit;
    } else {
        std::fprintf(stderr, "exit_child: unknown WHERE '%s'\n", where);
        return 2;
    }
    if (kvApi_Init(0, nullptr) != 0 || plfapiinfra_Init(0, nullptr) != 0)
        return 3;
    plfapiinfra_EnableNotification(idclkntfOnAlarm);
    std::printf("ready\n");
    std::fflush(stdout);
    // Bounded: the test ends this program when it does not end in time.
    for (int i = 0; i < 60000 && !(from_main && g_blocking.load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (from_main)
        end_program();
    return 4;  // never reached while the test's notifications come
}
