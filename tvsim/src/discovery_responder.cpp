// Placeholder until the discovery message codec is available.
#include "discovery_responder.h"

#include <stdexcept>

namespace tvsim {
DiscoveryResponder::DiscoveryResponder() { throw std::runtime_error("discovery is not available"); }
DiscoveryResponder::~DiscoveryResponder() = default;
void DiscoveryResponder::run() {}
}  // namespace tvsim
