// A program built outside the tree against the installed kestrel. It touches
// the key remote and every platform module without reaching any television:
// nothing is started, so no call leaves the process.
#include <kestrel.h>
#include <kvApi_client.h>
#include <kvApi_interface.h>
#include <plfapiconn_client.h>
#include <plfapiconn_interface.h>
#include <plfapiinfra_client.h>
#include <plfapiinfra_interface.h>
#include <plfapisrc_client.h>
#include <plfapisrc_interface.h>

#include <cstdio>
#include <cstring>

int main()
{
    int failures = 0;
    auto expect = [&](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "outside program: %s\n", what);
            ++failures;
        }
    };
    expect(kvlibrc_Exit() == 0, "kvlibrc_Exit while closed returns 0");
    expect(kvApi_kv_AudioSetVolume(3) == 0, "a stub of a module not started makes no call");
    expect(kvApiMethodID_Last == 17 && plfapiinfraMethodID_Last == 331 && plfapisrcMethodID_Last == 32 &&
               plfapiconnMethodID_Last == 103,
           "method counts");
    expect(plfapiinfraNotificationID_Last == 92 && plfapiconnNotificationID_Last == 50, "notification counts");
    expect(std::strcmp(kvApiIpcVersion, "1.1.201101271055") == 0, "kvApi version string");
    plfapiinfra_EnableNotification_clkntf();  // no component: does nothing
    plfapisrc_Exit();
    plfapiconn_Exit();
    return failures == 0 ? 0 : 1;
}
