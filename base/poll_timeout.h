#pragma once

#include <chrono>

namespace kelvora {

// The time left until `end` in the form poll(2) takes: 0 once it has passed, and capped so a
// far deadline still fits an int.
inline int pollTimeoutMs(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    if (left > 1 << 30) return 1 << 30;
    return static_cast<int>(left);
}

}  // namespace kelvora
