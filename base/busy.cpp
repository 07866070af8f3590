/*
 * Keeps one process-wide list of running work, guarded by busyMu. A BusyMark adds its key on
 * construction and removes it on destruction. Two flags stop new marks from being granted.
 * holdBackNewWork sets heldBack only when the list is empty, refuseNewWorkToQuit sets quitting
 * regardless, and letNewWorkStart clears both.
 */
#include "base/busy.h"

#include <list>
#include <mutex>

namespace kelvora {
namespace {
std::mutex busyMu;
bool heldBack = false;  // guarded by busyMu
bool quitting = false;  // guarded by busyMu
// A function-local static, so the list exists before any mark made during static initialisation.
std::list<std::string>& running() {
    static std::list<std::string> items;
    return items;
}
}  // namespace

BusyMark::BusyMark(std::string what) : what_(std::move(what)) {
    std::lock_guard<std::mutex> lock(busyMu);
    // A refused mark leaves held_ false, so its destructor takes no lock and removes nothing.
    if (heldBack || quitting) return;
    running().push_back(what_);
    held_ = true;
}

BusyMark::~BusyMark() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(busyMu);
    auto& items = running();
    // Only the first equal entry is removed, so two live marks with the same key each take one
    // entry away.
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

std::string holdBackNewWork() {
    std::lock_guard<std::mutex> lock(busyMu);
    // With work running, the flag stays unset and new marks are still granted.
    if (!running().empty()) return running().front();
    heldBack = true;
    return "";
}

void refuseNewWorkToQuit() {
    std::lock_guard<std::mutex> lock(busyMu);
    quitting = true;
}

const char* endingRefusal() {
    std::lock_guard<std::mutex> lock(busyMu);
    return quitting ? kEndingToQuit : kEndingForUpdate;
}

void letNewWorkStart() {
    std::lock_guard<std::mutex> lock(busyMu);
    heldBack = false;
    quitting = false;
}

}  // namespace kelvora
