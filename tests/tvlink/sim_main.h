// sim_main.h - the main() of a test program against one in-process simulator.
#pragma once

#include <gtest/gtest.h>
#include <tvsim.h>

#include "testenv.h"

// The main() of a test program against one in-process simulator, which
// *sim names while the tests run.
inline int run_with_simulator(int argc, char **argv, tvsim::Simulator **sim_out)
{
    ::testing::InitGoogleTest(&argc, argv);
    tvsim::Simulator sim;
    *sim_out = &sim;
    if (!configure_remote(sim.remote()))
        return 1;
    return RUN_ALL_TESTS();
}
