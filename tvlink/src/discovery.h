// discovery.h - finding a television by UDP broadcast on port 2323.
#pragma once

#include <direct.h>

#include <string>

#include "play.h"

namespace tvlink {

// Broadcasts a DISCOVER on every interface (bounded: 10 rounds of about 120 ms)
// and stores the address of the first television that answers in *host.
// DR_ITEMNOTFOUND when none answered; DR_NOLOCALMEMORY when an allocation
// failed (nothing thrown).
DirectResult discover_television(std::string *host) noexcept;

// The DISCOVER this client sends: the player the configuration names, with a
// fresh random uuid unless "player-uuid" gave one.
tvwire::play::Message discover_message();

}  // namespace tvlink
