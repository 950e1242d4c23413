/* A C program built outside the tree against the installed kestrel, linked
 * with libkestrel or with kvclient.o (which then brings libtvlink and the C++
 * runtime through kvclient.pc or kestrel::kvclient). Every public header is
 * read as C. Nothing is started, so no call leaves the process. */
#include <direct.h>
#include <divine.h>
#include <fusiondale.h>
#include <kestrel.h>
#include <kvApi_client.h>
#include <kvApi_interface.h>
#include <platformapi.h>
#include <plfapiconn_client.h>
#include <plfapiconn_interface.h>
#include <plfapiinfra_client.h>
#include <plfapiinfra_interface.h>
#include <plfapisrc_client.h>
#include <plfapisrc_interface.h>

#include <stdio.h>

static int failures = 0;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "outside C program: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    expect(kvlibrc_Exit() == 0, "kvlibrc_Exit while closed returns 0");
    expect(kvApi_kv_AudioSetVolume(3) == 0, "a stub of a module not started makes no call");
    expect(kvApiIpcVersion != NULL && kvApiIpcVersion[0] != '\0', "kvApi version string");
    /* The number constants are the library's data, read through the linker. */
    expect(idkvAudioSetVolume >= 0 && idkvAudioSetVolume < kvApiMethodID_Last, "a method number below the count");
    plfapiinfra_EnableNotification_clkntf(); /* no component: does nothing */
    kvApi_Exit();
    plfapisrc_Exit();
    plfapiconn_Exit();
    return failures == 0 ? 0 : 1;
}
