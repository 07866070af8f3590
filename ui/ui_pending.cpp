#include "ui/ui_pending.h"

#include <mutex>

#include "app/core.h"

namespace kelvora {

namespace {
Error notYet() { return Error("bu işlem bu sürümde henüz yok"); }
}  // namespace

void runDiscover() {}
void showDiscoverResults(const std::vector<DiscoverEntry>&) {}
void saveDiscovered() {}

std::string watchFolder(DesktopApp& app) {
    std::lock_guard<std::mutex> lock(app.mu);
    return app.cfg.watchFolder;
}

Status SetWatchFolder(DesktopApp&, const std::string&) { return fail(notYet()); }

void chooseSliceProfiles() {}
void sliceAndUpload() {}

}  // namespace kelvora
