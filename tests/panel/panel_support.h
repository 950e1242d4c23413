// Shared by the panel tests: the simulator the process talks to, and the
// calls that reached the display library.
#pragma once

#include <tvsim.h>

#include <string>
#include <vector>

namespace paneltest {

// The simulator of this process; DFBARGS names it before any key is sent.
tvsim::Simulator &sim();

struct MsgCall {
    std::string text;
    std::string fontFolder;
    int style;
};

// Every msg call since the last clear.
std::vector<MsgCall> &msg_calls();

}  // namespace paneltest
