#include "base/strings.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kelvora {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SeqLen(std::string_view s, size_t i, uint32_t* cp = nullptr) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    size_t len;
    uint32_t v;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)))
        return 0;
    if (cp) *cp = v;
    return len;
}

bool isUnicodeSpace(uint32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool isBlank(uint32_t cp) { return isUnicodeSpace(cp) || cp == 0x200B || cp == 0x2060 || cp == 0xFEFF; }

// The text without the characters of `drop` at its ends, or everywhere when `inside` is set.
std::string dropChars(std::string_view s, bool (*drop)(uint32_t), bool inside) {
    std::string out;
    size_t lastKept = 0;  // the end of the last character kept, in out
    bool started = false;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t l = utf8SeqLen(s, i, &cp);
        const bool dropped = l && drop(cp);
        if (!l) l = 1;  // an invalid byte is kept as it is
        if (dropped && (inside || !started)) {
            i += l;
            continue;
        }
        out.append(s.substr(i, l));
        if (!dropped) {
            started = true;
            lastKept = out.size();
        }
        i += l;
    }
    if (!inside) out.resize(lastKept);
    return out;
}

}  // namespace

std::string truncate(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string truncateUtf8(std::string_view s, size_t n) {
    if (s.size() <= n) return std::string(s);
    size_t i = 0;
    while (i < s.size()) {
        size_t l = utf8SeqLen(s, i);
        if (!l) l = 1;
        if (i + l > n) break;
        i += l;
    }
    return std::string(s.substr(0, i));
}

std::string cutLogValue(std::string_view s) {
    static constexpr std::string_view mark = "…";
    if (s.size() <= kLogValueMax) return std::string(s);
    return truncateUtf8(s, kLogValueMax - mark.size()) + std::string(mark);
}

std::string truncateRunes(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        size_t l = utf8SeqLen(s, i);
        i += l ? l : 1;
        ++count;
    }
    return std::string(s.substr(0, i));
}

size_t utf8Length(std::string_view s) {
    size_t i = 0, count = 0;
    while (i < s.size()) {
        size_t l = utf8SeqLen(s, i);
        i += l ? l : 1;
        ++count;
    }
    return count;
}

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t l = utf8SeqLen(s, i);
        if (!l) return false;
        i += l;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t l = utf8SeqLen(s, i);
        if (l) {
            out.append(s.substr(i, l));
            i += l;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        uint32_t cp;
        size_t l = utf8SeqLen(s, start, &cp);
        if (!l || !isUnicodeSpace(cp)) break;
        start += l;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last character.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        uint32_t cp;
        size_t l = utf8SeqLen(s, k, &cp);
        if (!l || k + l != end || !isUnicodeSpace(cp)) break;
        end = k;
    }
    return std::string(s.substr(start, end - start));
}

std::string trimUnicodeBlanks(std::string_view s) { return dropChars(s, isBlank, false); }
std::string removeUnicodeBlanks(std::string_view s) { return dropChars(s, isBlank, true); }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiUpper(c);
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool hasPrefixFold(std::string_view s, std::string_view p) { return s.size() >= p.size() && equalFold(s.substr(0, p.size()), p); }

bool containsFold(std::string_view s, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > s.size()) return false;
    for (size_t i = 0; i + needle.size() <= s.size(); ++i)
        if (equalFold(s.substr(i, needle.size()), needle)) return true;
    return false;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t f = s.find(from, pos);
        if (f == std::string_view::npos) break;
        out.append(s.substr(pos, f - pos));
        out.append(to);
        pos = f + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t pos = 0;
    while (true) {
        size_t f = s.find(sep, pos);
        if (f == std::string_view::npos) break;
        out.emplace_back(s.substr(pos, f - pos));
        pos = f + sep.size();
    }
    out.emplace_back(s.substr(pos));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::optional<int64_t> parseInt(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parseDouble(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        std::string low = asciiLower(s);
        if (low == "inf" || low == "infinity") return HUGE_VAL;
        if (low == "-inf" || low == "-infinity") return -HUGE_VAL;
        if (low == "nan") return std::nan("");
        return std::nullopt;
    }
    return v;
}

namespace {

template <class F>
std::string shortestGo(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    size_t e = sci.find('e');
    int exp = 0;
    if (e != std::string::npos) std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    if (v != 0 && (exp < -4 || exp >= 6)) return sci;
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string formatFloatShortest(double v) { return shortestGo(v); }

std::string formatFloat32Shortest(float v) { return shortestGo(v); }

std::string formatFloatFixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (decimals < 0) decimals = 0;
    if (decimals > 30) decimals = 30;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return "?";
    return std::string(buf, r.ptr);
}

std::string quoteGo(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t l = utf8SeqLen(s, i, &cp);
        if (!l) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
            continue;
        }
        if (l == 1) {
            char c = s[i];
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                        out += "\\x";
                        out += hex[(c >> 4) & 15];
                        out += hex[c & 15];
                    } else {
                        out += c;
                    }
            }
        } else if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(s.substr(i, l));
        }
        i += l;
    }
    out += '"';
    return out;
}

std::string base64Encode(std::string_view in) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
    // Standard alphabet with padding, strictly: what Go's StdEncoding accepts.
    if (in.size() % 4 != 0) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        int a = val(in[i]), b = val(in[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        if (last && in[i + 2] == '=') {
            if (in[i + 3] != '=' || (b & 15)) return std::nullopt;
            out += char((a << 2) | (b >> 4));
            break;
        }
        int c = val(in[i + 2]);
        if (c < 0) return std::nullopt;
        if (last && in[i + 3] == '=') {
            if (c & 3) return std::nullopt;
            out += char((a << 2) | (b >> 4));
            out += char(((b & 15) << 4) | (c >> 2));
            break;
        }
        int d = val(in[i + 3]);
        if (d < 0) return std::nullopt;
        out += char((a << 2) | (b >> 4));
        out += char(((b & 15) << 4) | (c >> 2));
        out += char(((c & 3) << 6) | d);
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
    auto hexValue = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]);
        int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace kelvora
