#include "app/pending_roads.h"

#include "app/core.h"

namespace kelvora {

void maybeCaptureCamera(DesktopApp&, const std::string&, const std::string&, const PrinterSetting&) {}
void maybeCaptureMachineCamera(DesktopApp&, const std::string&, const std::string&, const MachineSetting&) {}
std::vector<DiscoverEntry> scanLocalNetworks() { return {}; }
void DesktopApp::ScanWatchFolder() {}

}  // namespace kelvora
