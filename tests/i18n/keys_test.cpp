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

std::vector<Use> sourceUses() {
    const fs::path root = KELVORA_SOURCE_DIR;
    std::vector<Use> uses;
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
        findUses(ss.str(), fs::relative(p, root).string(), uses);
    }
    return uses;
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
