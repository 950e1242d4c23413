// seed.h - the seed of a test's random rounds: KESTREL_SEED=<n> replays a
// run, and without it every run takes the same one.
#pragma once

#include <cstdlib>

inline unsigned seed()
{
    const char *text = std::getenv("KESTREL_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20261215u;
}
