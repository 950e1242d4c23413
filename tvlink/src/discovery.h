// discovery.h - finding a television by UDP broadcast on port 2323.
#pragma once

#include <direct.h>

#include <string>

namespace tvlink {

// Broadcasts a DISCOVER on every interface (bounded: 10 rounds of about 120 ms)
// and stores the address of the first television that answers in *host.
// DR_ITEMNOTFOUND when none answered.
DirectResult discover_television(std::string *host);

}  // namespace tvlink
