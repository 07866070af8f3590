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

namespace {

bool wordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
}

// A text being rewritten: its bytes, and which of them are English that a phrase put there.
struct Rewrite {
    std::string text;
    std::vector<bool> english;
};

// Replaces each occurrence of a phrase that is not part of a longer word and not in English that
// a longer phrase wrote: a phrase that begins (ends) with a letter or digit does not match after
// (before) another one, so that " sn" leaves " snapshot" alone, and "no sn in the reply" stays.
void replaceWords(Rewrite& r, std::string_view from, std::string_view to) {
    const std::string& text = r.text;
    const bool checkStart = wordByte(from.front()), checkEnd = wordByte(from.back());
    Rewrite out;
    size_t done = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
        if (at < done) continue;
        const size_t end = at + from.size();
        if (checkStart && at > 0 && wordByte(text[at - 1])) continue;
        if (checkEnd && end < text.size() && wordByte(text[end])) continue;
        if (std::find(r.english.begin() + at, r.english.begin() + end, true) != r.english.begin() + end) continue;
        out.text.append(text, done, at - done);
        out.english.insert(out.english.end(), r.english.begin() + done, r.english.begin() + at);
        out.text.append(to);
        out.english.insert(out.english.end(), to.size(), true);
        done = end;
    }
    if (done == 0) return;
    out.text.append(text, done, std::string::npos);
    out.english.insert(out.english.end(), r.english.begin() + done, r.english.end());
    r = std::move(out);
}

}  // namespace

std::string trToEN(std::string_view s) {
    // Each phrase is looked for in every text, since some of the agent's Turkish texts hold no
    // Turkish letter ("kamera adresi yok", "yerel onay verilmedi"); matching whole words keeps
    // English texts as they are.
    Rewrite r{std::string(s), std::vector<bool>(s.size(), false)};
    for (const auto& p : sortedPhrases()) {
        if (!p.tr.empty() && r.text.find(p.tr) != std::string::npos) replaceWords(r, p.tr, p.en);
    }
    return std::move(r.text);
}

}  // namespace kelvora
