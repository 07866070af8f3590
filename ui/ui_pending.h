#pragma once

// Operations of other parts of the agent that the interface already calls. Each stand-in here
// does nothing (or reports that the operation is not available yet) until the real operation
// exists; its callers stay as they are.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/records.h"

namespace kelvora {

class DesktopApp;

// The network scan of the discovery view and the re-showing of its results.
void runDiscover();
void showDiscoverResults(const std::vector<DiscoverEntry>& entries);
// "Save selected" of the discovery view: registers the chosen found devices.
void saveDiscovered();

// The page loaders and row actions of the list pages.
void chooseSliceProfiles();
void sliceAndUpload();

}  // namespace kelvora
