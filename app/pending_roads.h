#pragma once

#include <string>
#include <vector>

#include "base/records.h"

namespace kelvora {

class DesktopApp;

// Roads of the poll cycle whose own parts are not in this build yet. Each is a small stand-in
// that does nothing, replaced where its part is built.

// The automatic scan's look at the local networks (guessSubnets, then discover); empty when there
// are no networks or nothing was found.
std::vector<DiscoverEntry> scanLocalNetworks();

}  // namespace kelvora
