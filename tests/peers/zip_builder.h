#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvora::peers {

// A zip archive in memory with these entries in this order (names as given), deflated unless
// stored is set. Empty when libzip fails.
std::string buildZip(const std::vector<std::pair<std::string, std::string>>& entries, bool stored = false);

}  // namespace kelvora::peers
