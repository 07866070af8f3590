#include "ui/ui_pending.h"

#include "app/core.h"

namespace kelvora {

void runDiscover() {}
void showDiscoverResults(const std::vector<DiscoverEntry>&) {}
void saveDiscovered() {}

void chooseSliceProfiles() {}
void sliceAndUpload() {}

}  // namespace kelvora
