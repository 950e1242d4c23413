// main of the platform test programs that talk to the simulator: one
// simulator for the whole program, named in FDARGS before any module Init.
#include "plf_test_support.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new plftest::SimulatorEnvironment);
    return RUN_ALL_TESTS();
}
