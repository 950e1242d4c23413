// testenv.h - points the process's configuration at a loopback television.
#pragma once

#include <divine.h>
#include <fusiondale.h>

#include <cstdlib>
#include <string>

// Sets DFBARGS and FDARGS to "remote=<host_port>" and reads both
// configurations (once per process); false if either init fails.
inline bool configure_remote(const std::string &host_port)
{
    const std::string remote = "remote=" + host_port;
    setenv("DFBARGS", remote.c_str(), 1);
    setenv("FDARGS", remote.c_str(), 1);
    int n = 1;
    char prog[] = "tvlink_test";
    char *args[] = {prog, nullptr};
    char **v = args;
    return DiVineInit(&n, &v) == DR_OK && FusionDaleInit(&n, &v) == DR_OK;
}

