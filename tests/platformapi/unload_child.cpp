// A program that loads libkestrel at run time, takes notifications on the
// connection's threads, ends both modules and unloads the library:
//
//   unload_child LIBRARY COUNT
//
// It prints "ready" once it listens, waits until COUNT OnAlarm notifications
// have reached the library's default handler (the global hook's report of
// kind 5), ends plfapiinfra and kvApi and closes the library. It then exits
// with 7 when neither libkestrel nor libtvlink is mapped any more and no
// thread of the connection is left; 5 and 6 say which of the two failed.
#include <dlfcn.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

using ClientHook = void (*)(int kind, int id, const void *data);

std::atomic<int> g_heard{0};

void count_alarms(int kind, int id, const void *)
{
    if (kind == 5 && id == 2)
        g_heard.fetch_add(1);
}

template <class T>
T need(void *library, const char *name)
{
    void *symbol = dlsym(library, name);
    if (!symbol) {
        std::fprintf(stderr, "unload_child: %s\n", dlerror());
        std::exit(3);
    }
    return reinterpret_cast<T>(symbol);
}

bool mapped(const char *name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

// Whether a thread named "Voodoo ..." still exists in this process.
bool connection_thread_left()
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return true;
    bool found = false;
    while (dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        found = found || name.rfind("Voodoo", 0) == 0;
    }
    closedir(tasks);
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: unload_child LIBRARY COUNT\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "unload_child: %s\n", dlerror());
        return 3;
    }
    auto kv_init = need<int (*)(int, char **)>(library, "kvApi_Init");
    auto kv_exit = need<void (*)()>(library, "kvApi_Exit");
    auto infra_init = need<int (*)(int, char **)>(library, "plfapiinfra_Init");
    auto infra_exit = need<void (*)()>(library, "plfapiinfra_Exit");
    auto enable = need<void (*)(int)>(library, "plfapiinfra_EnableNotification");
    auto hook = need<void (*)(ClientHook)>(library, "plfapiinfra_RegisterHookGlobal");
    const int on_alarm = *need<const int *>(library, "idclkntfOnAlarm");

    if (kv_init(0, nullptr) != 0 || infra_init(0, nullptr) != 0)
        return 3;
    hook(count_alarms);
    enable(on_alarm);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 30000 && g_heard.load() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_heard.load() < count)
        return 4;
    infra_exit();
    kv_exit();
    if (dlclose(library) != 0)
        return 3;
    if (mapped("libkestrel") || mapped("libtvlink"))
        return 5;
    if (connection_thread_left())
        return 6;
    // A thread that still ran the library's code would fault by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 7;
}
