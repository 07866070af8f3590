#include "app/quiet.h"

#include <cstdint>

namespace kelvora {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// One decimal integer as scanf's %d reads it: leading blanks, an optional sign, digits.
std::optional<int64_t> scanInt(std::string_view s, size_t& pos) {
    while (pos < s.size() && isBlank(s[pos])) ++pos;
    bool neg = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        neg = s[pos] == '-';
        ++pos;
    }
    size_t start = pos;
    int64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Anything this long is out of range for an hour or a minute anyway.
        if (v > 1000000) return std::nullopt;
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start) return std::nullopt;
    return neg ? -v : v;
}

}  // namespace

std::optional<int> parseHHMM(std::string_view s) {
    size_t pos = 0;
    auto h = scanInt(s, pos);
    if (!h || pos >= s.size() || s[pos] != ':') return std::nullopt;
    ++pos;
    auto m = scanInt(s, pos);
    if (!m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
    return static_cast<int>(*h * 60 + *m);
}

bool inQuietHours(std::string_view start, std::string_view end, const std::tm& local) {
    auto s = parseHHMM(start);
    auto e = parseHHMM(end);
    if (!s || !e || *s == *e) return false;
    int m = local.tm_hour * 60 + local.tm_min;
    if (*s < *e) return *s <= m && m < *e;
    return m >= *s || m < *e;
}

}  // namespace kelvora
