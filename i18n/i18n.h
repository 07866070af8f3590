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

namespace kelvora {

// "tr" or "en" for a language text ("tr", "TR", "en-US", "tr_TR.UTF-8"), empty otherwise.
std::string normalizeLang(std::string_view s);
// Sets the interface language ("tr" or "en"); anything else is ignored.
void setLang(std::string_view lang);
std::string currentLang();
// The English rewrite of a free Turkish text when the language is English.
std::string uiMsg(std::string_view s);

}  // namespace kelvora
