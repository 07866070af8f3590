#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/format.h"
#include "i18n/i18n_msgs.h"

namespace kelvora {

// The text of a message key in the current language; a key without a text gives the key itself.
std::string T(std::string_view key);

// The key's text in the current language (read once), formatted with the arguments.
template <class... A>
std::string Tf(std::string_view key, const A&... args) {
    return strf(T(key), args...);
}

// The key's text for a count of n (its one-thing English text when n is 1 and it has one),
// formatted with n and then the other arguments: "1 open request", "2 open requests".
std::string countText(std::string_view key, bool one);
template <class N, class... A>
std::string Tn(std::string_view key, N n, const A&... args) {
    static_assert(std::is_integral_v<N>, "a count");
    return strf(countText(key, n == 1), static_cast<int64_t>(n), args...);
}

}  // namespace kelvora

namespace kelvora {

// "" for an empty or blank text, "tr" for a text that starts with "tr" in any letter case after
// trimming ("TR", "tr-TR", "tr_TR.UTF-8"), "en" for anything else ("en-US", "de").
std::string normalizeLang(std::string_view s);
// Sets the interface language through normalizeLang; an empty result sets "tr".
void setLang(std::string_view lang);
// "tr" or "en".
std::string currentLang();
// The text as the interface shows it: with English chosen, a free Turkish text rewritten by
// trToEN; otherwise unchanged.
std::string uiMsg(std::string_view s);

// The English rewrite of a free Turkish text: known phrases replaced, longest phrase first.
// Whatever matches no phrase stays Turkish.
std::string trToEN(std::string_view s);
// Whether the text holds one of the Turkish letters çğıöşüÇĞİÖŞÜ.
bool hasTurkish(std::string_view s);

// The display text of a state word: the text of "state." + word when there is one, else the word.
std::string stateText(std::string_view state);
// "Sürüm 1.0.26 (2026-12-11.2)" / "Version 1.0.26 (2026-12-11.2)".
std::string versionLabel();

// Both texts of a key, or null when the table has no such key.
const tr2* lookupMessage(std::string_view key);

}  // namespace kelvora
