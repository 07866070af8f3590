#pragma once

#include <string>
#include <vector>

#include "base/records.h"

namespace kelvora {

// The interface's network scan: starts one unless one runs (the tray's and the machines page's
// "Find devices"). The scan is the agent's networkScan when set (tests), else the local networks.
void runDiscover();
// Shows found devices in the device table and enters discovery mode.
void showDiscoverResults(const std::vector<DiscoverEntry>& entries);
// The state text of a discovery row.
std::string statusFromEntry(const DiscoverEntry& e);
// Registers the selected discovery rows with the service ("Save selected"); a press while a
// registration is under way does nothing.
void saveDiscovered();
// Whether an interface scan or a registration is running (for tests and buttons).
bool discoverScanning();
bool discoverSaving();

}  // namespace kelvora
