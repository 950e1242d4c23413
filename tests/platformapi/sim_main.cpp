// main of the platform test programs whose tests start the modules
// themselves: one simulator for the whole program, named in FDARGS before
// any module Init.
#include "plf_test_support.h"

int main(int argc, char **argv) { return plftest::run_tests(argc, argv); }
