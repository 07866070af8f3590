/*
 * Reads fields of DesktopApp's shared configuration under its mutex mu: the display text of an
 * item's last state, and the configured key.
 */
#include <mutex>

#include "app/core.h"
#include "i18n/i18n.h"

namespace kelvora {

std::string DesktopApp::lastStateLabel(const std::string& id) {
    std::string state;
    {
        // Only the lookup and copy run under the lock; the translation below runs after it is
        // released.
        std::lock_guard<std::mutex> lock(mu);
        auto it = cfg.lastState.find(id);
        if (it != cfg.lastState.end()) state = it->second;
    }
    // An id with no entry and an id with an empty state both show the waiting label.
    return state.empty() ? T("state.waiting") : stateText(state);
}

std::string DesktopApp::cfgKey() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.key;
}

}  // namespace kelvora
