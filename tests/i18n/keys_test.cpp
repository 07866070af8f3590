#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "i18n/i18n.h"

using namespace kelvora;
namespace fs = std::filesystem;

namespace {

// The placeholders of a Go-style format as (argument number, placeholder without its [n]), so
// that "%[2]s … %[1]s" agrees with "%s … %s". Unknown verbs come back in `bad`.
std::multiset<std::pair<int, std::string>> placeholders(std::string_view f, std::vector<std::string>& bad) {
    std::multiset<std::pair<int, std::string>> out;
    int next = 1;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        size_t start = i++;
        if (i < f.size() && f[i] == '%') continue;
        std::string placeholder = "%";
        while (i < f.size() && std::string_view("+-# 0").find(f[i]) != std::string_view::npos) placeholder += f[i++];
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') placeholder += f[i++];
        int arg = next;
        if (i < f.size() && f[i] == '[') {
            size_t close = f.find(']', i);
            auto n = close == std::string_view::npos ? std::nullopt : parseInt(f.substr(i + 1, close - i - 1));
            if (!n || *n < 1) {
                bad.emplace_back(f.substr(start, 8));
                return out;
            }
            arg = static_cast<int>(*n);
            i = close + 1;
        }
        if (i < f.size() && f[i] == '.') {
            placeholder += f[i++];
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') placeholder += f[i++];
        }
        if (i >= f.size() || std::string_view("sdvqwxf").find(f[i]) == std::string_view::npos) {
            bad.emplace_back(f.substr(start, i - start + 1));
            return out;
        }
        placeholder += f[i];
        out.emplace(arg, placeholder);
        next = arg + 1;
    }
    return out;
}

std::string describe(const std::multiset<std::pair<int, std::string>>& p) {
    std::string s;
    for (const auto& [arg, placeholder] : p) s += strf("%d:%s ", arg, placeholder);
    return s.empty() ? "(none)" : s;
}

// Checks one key's texts; gives an empty text when they are sound.
std::string checkTexts(std::string_view key, const tr2& t) {
    if (t.tr.empty() || t.en.empty()) return strf("%s: a text is empty", key);
    if (!validUtf8(t.tr) || !validUtf8(t.en)) return strf("%s: invalid UTF-8", key);
    // A written-out "\n" would show as two characters instead of a line break.
    if (contains(t.tr, "\\n") || contains(t.en, "\\n")) return strf("%s: escaped line break", key);
    std::vector<std::string> bad;
    auto ptr = placeholders(t.tr, bad);
    auto pen = placeholders(t.en, bad);
    if (!bad.empty()) return strf("%s: unknown placeholder %q", key, bad.front());
    if (ptr != pen) return strf("%s: placeholders differ: tr %s/ en %s", key, describe(ptr), describe(pen));
    if (!t.enOne.empty()) {
        if (!validUtf8(t.enOne)) return strf("%s: invalid UTF-8", key);
        if (placeholders(t.enOne, bad) != pen) return strf("%s: the text for one thing has other placeholders", key);
        if (!t.enOne.starts_with("%d") && !contains(t.enOne, " %d "))
            return strf("%s: the text for one thing shows no count", key);
    }
    return "";
}

struct Use {
    std::string key;
    std::string where;
};

bool identChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every T("…"), Tf("…"), Tn("…") and stateText("…") with a literal argument in one source text.
void findUses(const std::string& text, const std::string& file, std::vector<Use>& uses) {
    static const std::pair<std::string_view, std::string_view> calls[] = {
        {"T(", ""}, {"Tf(", ""}, {"Tn(", ""}, {"stateText(", "state."}};
    for (const auto& [call, prefix] : calls) {
        for (size_t pos = text.find(call); pos != std::string::npos; pos = text.find(call, pos + 1)) {
            if (pos > 0 && (identChar(text[pos - 1]) || text[pos - 1] == '.')) continue;
            size_t q = pos + call.size();
            while (q < text.size() && (text[q] == ' ' || text[q] == '\n' || text[q] == '\t')) ++q;
            if (q >= text.size() || text[q] != '"') continue;
            size_t end = text.find('"', q + 1);
            if (end == std::string::npos) continue;
            int line = static_cast<int>(std::count(text.begin(), text.begin() + q, '\n')) + 1;
            uses.push_back({std::string(prefix) + text.substr(q + 1, end - q - 1), strf("%s:%d", file, line)});
        }
    }
}

// Calls every source file of the agent with its text and its path below the source folder.
template <class F>
void forEachSource(F&& f) {
    const fs::path root = KELVORA_SOURCE_DIR;
    auto it = fs::recursive_directory_iterator(root);
    for (auto e = fs::begin(it); e != fs::end(it); ++e) {
        const fs::path& p = e->path();
        std::string name = p.filename().string();
        if (e->is_directory()) {
            // Tests ask for missing keys on purpose; build trees hold generated copies.
            if (name.starts_with(".") || name.starts_with("build") || name == "tests" || name == "node_modules")
                e.disable_recursion_pending();
            continue;
        }
        std::string ext = p.extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        f(ss.str(), fs::relative(p, root).generic_string());
    }
}

std::vector<Use> sourceUses() {
    std::vector<Use> uses;
    forEachSource([&](const std::string& text, const std::string& file) { findUses(text, file, uses); });
    return uses;
}

// One string literal of the code (adjacent literals joined, escapes read), with the name of the
// call whose argument it is ("" outside any call).
struct Literal {
    std::string text;
    std::string call;
    std::string where;
};

// The string literals of one source text, outside comments; raw strings (JSON and XML
// templates) are skipped.
std::vector<Literal> findLiterals(const std::string& src, const std::string& file) {
    std::vector<Literal> out;
    std::vector<std::string> calls;        // the name before each open parenthesis
    size_t joinUntil = std::string::npos;  // where the last literal ended, to join the next one to it
    auto lineOf = [&](size_t pos) { return static_cast<int>(std::count(src.begin(), src.begin() + pos, '\n')) + 1; };
    for (size_t i = 0; i < src.size(); ++i) {
        char c = src[i];
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
            continue;
        }
        if (c == '\'' && (i == 0 || !identChar(src[i - 1]))) {
            for (++i; i < src.size() && src[i] != '\''; ++i)
                if (src[i] == '\\') ++i;
            continue;
        }
        if (c == '"' && i > 0 && src[i - 1] == 'R' && (i < 2 || !identChar(src[i - 2]) || src[i - 2] == '8')) {
            size_t open = src.find('(', i);
            std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
            i = src.find(close, open);
            if (i == std::string::npos) break;
            i += close.size() - 1;
            continue;
        }
        if (c == '"') {
            std::string text;
            size_t start = i;
            for (++i; i < src.size() && src[i] != '"'; ++i) {
                if (src[i] == '\\' && i + 1 < src.size()) {
                    char e = src[++i];
                    text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                } else {
                    text += src[i];
                }
            }
            bool joined =
                joinUntil != std::string::npos && !out.empty() && src.find_first_not_of(" \t\r\n", joinUntil) == start;
            if (joined) {
                out.back().text += text;
            } else {
                out.push_back({text, calls.empty() ? "" : calls.back(), strf("%s:%d", file, lineOf(start))});
            }
            joinUntil = i + 1;
            continue;
        }
        if (c == '(') {
            size_t e = i;
            while (e > 0 && (src[e - 1] == ' ' || src[e - 1] == '\t')) --e;
            size_t b = e;
            while (b > 0 && identChar(src[b - 1])) --b;
            calls.push_back(src.substr(b, e - b));
        } else if (c == ')' && !calls.empty()) {
            calls.pop_back();
        }
    }
    return out;
}

}  // namespace

TEST(Keys, PlaceholderReader) {
    std::vector<std::string> bad;
    using P = std::multiset<std::pair<int, std::string>>;
    EXPECT_EQ(placeholders("%s x %d %%", bad), (P{{1, "%s"}, {2, "%d"}}));
    EXPECT_EQ(placeholders("“%[2]s” on “%[1]s”", bad), (P{{1, "%s"}, {2, "%s"}}));
    EXPECT_EQ(placeholders("%[2]d %s", bad), (P{{2, "%d"}, {3, "%s"}}));
    EXPECT_EQ(placeholders("%.1f %v %q %w %x", bad).size(), 5u);
    EXPECT_TRUE(bad.empty());
    EXPECT_NE(placeholders("%s %d", bad), placeholders("%d %s", bad));
    placeholders("100%", bad);
    placeholders("%y", bad);
    EXPECT_EQ(bad.size(), 2u);
    EXPECT_NE(checkTexts("k", {"%s", "%d"}), "");
    EXPECT_NE(checkTexts("k", {"%s", "%s %s"}), "");
    EXPECT_NE(checkTexts("k", {"a", ""}), "");
    EXPECT_EQ(checkTexts("k", {"%s, %d", "%[2]d: %[1]s"}), "");
    EXPECT_EQ(checkTexts("k", {"%d şey", "%d things", "%d thing"}), "");
    EXPECT_NE(checkTexts("k", {"%d şey", "%d things", "%s thing"}), "");
    EXPECT_NE(checkTexts("k", {"%d şey", "%d things", "one thing %d"}), "");

    std::vector<Use> uses;
    findUses(
        "x = T(\"a.b\"); Tf(\n  \"c.d\", 1); stateText(\"idle\"); MT(\"no\"); o.T(\"no\"); T(var); Tn(\"e.f\", n);",
        "f.cpp", uses);
    ASSERT_EQ(uses.size(), 4u);
    EXPECT_EQ(uses[0].key, "a.b");
    EXPECT_EQ(uses[1].key, "c.d");
    EXPECT_EQ(uses[1].where, "f.cpp:2");
    EXPECT_EQ(uses[2].key, "e.f");
    EXPECT_EQ(uses[3].key, "state.idle");
}

// Every entry of the table is unique and its two texts agree on their placeholders.
TEST(Keys, TableEntriesAreSound) {
    std::set<std::string_view> seen;
    for (const auto& row : messageRows()) {
        EXPECT_TRUE(seen.insert(row.key).second) << "duplicate key " << row.key;
        auto dot = row.key.find('.');
        EXPECT_TRUE(dot != std::string_view::npos && dot > 0 && dot + 1 < row.key.size()) << row.key;
        EXPECT_EQ(checkTexts(row.key, row.text), "");
        ASSERT_NE(lookupMessage(row.key), nullptr) << row.key;
    }
    for (const auto& p : trPhrases()) {
        EXPECT_FALSE(p.tr.empty());
        EXPECT_TRUE(validUtf8(p.tr) && validUtf8(p.en)) << p.tr;
    }
}

// Every key the code asks for has both texts, and they take the same arguments.
TEST(Keys, EveryKeyTheCodeUsesHasBothTexts) {
    auto uses = sourceUses();
    // The i18n library itself asks for about.version and state.* keys.
    EXPECT_FALSE(uses.empty());
    for (const auto& u : uses) {
        const tr2* t = lookupMessage(u.key);
        if (!t) {
            ADD_FAILURE() << u.where << ": key " << u.key << " has no texts";
            continue;
        }
        EXPECT_EQ(checkTexts(u.key, *t), "") << u.where;
    }
}

namespace {

// Folders whose texts are not the agent's results and errors: the window and the texts' tables.
bool windowOrTable(const std::string& file) { return file.starts_with("ui/") || file.starts_with("i18n/"); }

// Calls whose text only names a task or goes to the run log, which stays Turkish.
bool logOnly(const std::string& call) {
    static const std::set<std::string> calls = {"logf",       "logLine",       "startDetached",
                                                "runGuarded", "guardedThread", "start"};
    return calls.contains(call);
}

// Turkish words of the agent's texts that hold no Turkish letter.
const std::vector<std::string>& asciiTurkishWords() {
    static const std::vector<std::string> words = {
        "yok",     "verilmedi", "desteklenmiyor", "kamera",   "sunucu", "yerel",    "onay",  "ve",
        "ile",     "bir",       "veya",           "kod",      "adresi", "dosya",    "bulut", "modunda",
        "kontrol", "saklanmaz", "saklamaz",       "reddetti", "aday",   "abonelik", "bayt",  "olabilir",
        "istiyor", "gerekli"};
    return words;
}

bool letterByte(char c) { return identChar(c) || static_cast<unsigned char>(c) >= 0x80; }

// The first Turkish word left in a text: a word with a Turkish letter, or one of the words above.
std::string turkishLeft(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (!letterByte(s[i])) {
            ++i;
            continue;
        }
        size_t e = i;
        while (e < s.size() && letterByte(s[e])) ++e;
        std::string word(s.substr(i, e - i));
        if (hasTurkish(word)) return word;
        for (const auto& w : asciiTurkishWords())
            if (word == w) return word;
        i = e;
    }
    return "";
}

}  // namespace

// Each Turkish result or error text of the agent reads in English in the English window: the
// phrase table leaves no Turkish word in it.
TEST(Keys, EveryTurkishTextOfTheAgentHasItsEnglishPhrases) {
    setLang("en");
    std::vector<std::string> missing;
    forEachSource([&](const std::string& text, const std::string& file) {
        if (windowOrTable(file) || file.starts_with("bench/")) return;
        for (const auto& lit : findLiterals(text, file)) {
            // A lone letter (a table of Turkish letters) is no text.
            const bool letterOnly = std::none_of(lit.text.begin(), lit.text.end(), identChar);
            if (logOnly(lit.call) || letterOnly || turkishLeft(lit.text).empty()) continue;
            std::string en = uiMsg(lit.text);
            std::string left = turkishLeft(en);
            if (!left.empty()) missing.push_back(strf("%s: %q → %q (%s)", lit.where, lit.text, en, left));
        }
    });
    setLang("tr");
    std::sort(missing.begin(), missing.end());
    EXPECT_TRUE(missing.empty()) << missing.size() << " texts:\n" << join(missing, "\n");
}
