#pragma once

#include <string_view>

namespace kelvora {

// True when the trimmed text is an "http" or "https" URL (scheme in any letter case) with a
// non-empty host. Camera addresses and smart-plug addresses must pass it.
bool validCameraURL(std::string_view text);

}  // namespace kelvora
