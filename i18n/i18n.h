#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

namespace kelvora {

// The text of a message key in the current language; a key without a text gives the key itself.
std::string T(std::string_view key);

template <class... A>
std::string Tf(std::string_view key, const A&... args) {
    return strf(T(key), args...);
}

}  // namespace kelvora
