#include "i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "base/version.h"

namespace kelvora {

namespace {

enum class Lang { tr, en };

// Replaced as one value; every text operation reads it once so a text never mixes languages.
std::atomic<Lang> curLang{Lang::tr};

const std::unordered_map<std::string_view, tr2>& messages() {
    static const std::unordered_map<std::string_view, tr2> table = [] {
        std::unordered_map<std::string_view, tr2> m;
        for (const auto& row : messageRows()) m.emplace(row.key, row.text);
        return m;
    }();
    return table;
}

std::string textIn(Lang lang, std::string_view key) {
    const tr2* t = lookupMessage(key);
    if (!t) return std::string(key);
    return std::string(lang == Lang::en ? t->en : t->tr);
}

// Made once; a caller that arrives while it is being made waits for it (static initialisation).
const std::vector<PhrasePair>& sortedPhrases() {
    static const std::vector<PhrasePair> sorted = [] {
        auto phrases = trPhrases();
        std::vector<PhrasePair> v(phrases.begin(), phrases.end());
        std::stable_sort(v.begin(), v.end(),
                         [](const PhrasePair& a, const PhrasePair& b) { return a.tr.size() > b.tr.size(); });
        return v;
    }();
    return sorted;
}

}  // namespace

const tr2* lookupMessage(std::string_view key) {
    const auto& m = messages();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

std::string T(std::string_view key) { return textIn(curLang.load(std::memory_order_relaxed), key); }

std::string countText(std::string_view key, bool one) {
    Lang lang = curLang.load(std::memory_order_relaxed);
    const tr2* t = lookupMessage(key);
    if (t && one && lang == Lang::en && !t->enOne.empty()) return std::string(t->enOne);
    return textIn(lang, key);
}

std::string stateText(std::string_view state) {
    Lang lang = curLang.load(std::memory_order_relaxed);
    std::string key = "state." + std::string(state);
    if (!lookupMessage(key)) return std::string(state);
    return textIn(lang, key);
}

std::string versionLabel() { return Tf("about.version", kProductVersion, kAgentVersion); }

std::string normalizeLang(std::string_view s) {
    std::string v = asciiLower(trimSpace(s));
    if (v.empty()) return "";
    if (startsWith(v, "tr")) return "tr";
    return "en";
}

void setLang(std::string_view lang) {
    curLang.store(normalizeLang(lang) == "en" ? Lang::en : Lang::tr, std::memory_order_relaxed);
}

std::string currentLang() { return curLang.load(std::memory_order_relaxed) == Lang::en ? "en" : "tr"; }

std::string uiMsg(std::string_view s) {
    if (curLang.load(std::memory_order_relaxed) != Lang::en || s.empty()) return std::string(s);
    return trToEN(s);
}

bool hasTurkish(std::string_view s) {
    static constexpr std::string_view letters[] = {"ç", "ğ", "ı", "ö", "ş", "ü", "Ç", "Ğ", "İ", "Ö", "Ş", "Ü"};
    for (auto l : letters) {
        if (s.find(l) != std::string_view::npos) return true;
    }
    return false;
}

std::string trToEN(std::string_view s) {
    const auto& phrases = sortedPhrases();
    // "sunucu" (server) carries no Turkish letter but starts many service errors.
    if (!hasTurkish(s) && s.find("sunucu") == std::string_view::npos) return std::string(s);
    std::string out(s);
    for (const auto& p : phrases) {
        if (out.find(p.tr) != std::string::npos) out = replaceAll(out, p.tr, p.en);
    }
    return out;
}

}  // namespace kelvora
