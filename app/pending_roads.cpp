#include "app/pending_roads.h"

#include "app/core.h"

namespace kelvora {

std::vector<DiscoverEntry> scanLocalNetworks() { return {}; }

}  // namespace kelvora
