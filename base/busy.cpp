#include "base/busy.h"

#include <list>
#include <mutex>

namespace kelvora {
namespace {
std::mutex busyMu;
std::list<std::string>& running() {
    static std::list<std::string> items;
    return items;
}
}  // namespace

BusyMark::BusyMark(std::string what) : what_(std::move(what)) {
    std::lock_guard<std::mutex> lock(busyMu);
    running().push_back(what_);
}

BusyMark::~BusyMark() {
    std::lock_guard<std::mutex> lock(busyMu);
    auto& items = running();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (*it == what_) {
            items.erase(it);
            break;
        }
    }
}

std::string busyWork() {
    std::lock_guard<std::mutex> lock(busyMu);
    return running().empty() ? std::string() : running().front();
}

}  // namespace kelvora
