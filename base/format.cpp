#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "base/timefmt.h"

namespace kelvora {
namespace {

const char* typeName(const FmtArg& a) {
    switch (a.kind()) {
        case FmtArg::Kind::Str: return "string";
        case FmtArg::Kind::Int: return "int";
        case FmtArg::Kind::Uint: return "uint";
        case FmtArg::Kind::Float: return "float64";
        case FmtArg::Kind::Bool: return "bool";
        case FmtArg::Kind::Err: return "*errors.errorString";
        case FmtArg::Kind::Dur: return "time.Duration";
        case FmtArg::Kind::Nil: return "<nil>";
    }
    return "?";
}

std::string plainValue(const FmtArg& a) {
    switch (a.kind()) {
        case FmtArg::Kind::Str:
        case FmtArg::Kind::Err: return std::string(a.str());
        case FmtArg::Kind::Int: return std::to_string(a.i());
        case FmtArg::Kind::Uint: return std::to_string(a.u());
        case FmtArg::Kind::Float: return formatFloatShortest(a.d());
        case FmtArg::Kind::Bool: return a.i() ? "true" : "false";
        case FmtArg::Kind::Dur: return formatDuration(std::chrono::nanoseconds(a.i()));
        case FmtArg::Kind::Nil: return "<nil>";
    }
    return {};
}

std::string badVerb(char verb, const FmtArg& a) {
    if (a.kind() == FmtArg::Kind::Nil) return std::string("%!") + verb + "(<nil>)";
    return std::string("%!") + verb + "(" + typeName(a) + "=" + plainValue(a) + ")";
}

std::string hexOf(const FmtArg& a, bool& ok) {
    ok = true;
    static const char digits[] = "0123456789abcdef";
    switch (a.kind()) {
        case FmtArg::Kind::Int:
        case FmtArg::Kind::Dur: {
            int64_t v = a.i();
            uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, mag, 16);
            return (v < 0 ? "-" : "") + std::string(buf, r.ptr);
        }
        case FmtArg::Kind::Uint: {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, a.u(), 16);
            return std::string(buf, r.ptr);
        }
        case FmtArg::Kind::Str:
        case FmtArg::Kind::Err: {
            std::string out;
            for (unsigned char c : a.str()) {
                out += digits[c >> 4];
                out += digits[c & 15];
            }
            return out;
        }
        default: ok = false; return {};
    }
}

std::string pad(std::string s, int width, bool left, bool zero) {
    // Width counts characters, not bytes, as Go does.
    int len = static_cast<int>(utf8Length(s));
    if (width <= len) return s;
    std::string fill(static_cast<size_t>(width - len), zero && !left ? '0' : ' ');
    if (left) return s + fill;
    if (zero && !s.empty() && (s[0] == '-' || s[0] == '+')) return s.substr(0, 1) + fill + s.substr(1);
    return fill + s;
}

}  // namespace

std::string strfv(std::string_view fmt, std::initializer_list<FmtArg> list) {
    const FmtArg* args = list.begin();
    const size_t n = list.size();
    std::string out;
    out.reserve(fmt.size() + 16 * n);
    size_t argi = 0;
    bool reordered = false;
    size_t i = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        bool left = false, zero = false, plus = false;
        for (; i < fmt.size(); ++i) {
            if (fmt[i] == '-') left = true;
            else if (fmt[i] == '0') zero = true;
            else if (fmt[i] == '+') plus = true;
            else break;
        }
        int width = -1, prec = -1;
        auto readNum = [&](int& dst) {
            int v = 0;
            bool any = false;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && v < 10000) {
                v = v * 10 + (fmt[i] - '0');
                ++i;
                any = true;
            }
            if (any) dst = v;
        };
        readNum(width);
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            prec = 0;
            readNum(prec);
        }
        bool badIndex = false;
        if (i < fmt.size() && fmt[i] == '[') {
            size_t close = fmt.find(']', i);
            int idx = 0;
            bool ok = close != std::string_view::npos && close > i + 1;
            if (ok) {
                auto r = std::from_chars(fmt.data() + i + 1, fmt.data() + close, idx);
                ok = r.ec == std::errc() && r.ptr == fmt.data() + close && idx >= 1 && static_cast<size_t>(idx) <= n;
            }
            if (ok) {
                argi = static_cast<size_t>(idx - 1);
                reordered = true;
                i = close + 1;
            } else {
                badIndex = true;
                reordered = true;
                i = close == std::string_view::npos ? fmt.size() : close + 1;
            }
        }
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        // Verbs are ASCII; a multi-byte character after % is copied whole as a bad verb.
        char verb = fmt[i++];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (badIndex) {
            out += std::string("%!") + verb + "(BADINDEX)";
            continue;
        }
        if (argi >= n) {
            out += std::string("%!") + verb + "(MISSING)";
            continue;
        }
        const FmtArg& a = args[argi++];
        std::string s;
        switch (verb) {
            case 'v':
                s = plainValue(a);
                if (plus && (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Float) && !s.empty() &&
                    s[0] != '-' && s[0] != '+')
                    s = "+" + s;
                if (prec >= 0 && a.kind() == FmtArg::Kind::Float) s = formatFloatFixed(a.d(), prec);
                break;
            case 's':
                if (a.kind() == FmtArg::Kind::Str || a.kind() == FmtArg::Kind::Err || a.kind() == FmtArg::Kind::Dur) {
                    s = plainValue(a);
                    if (prec >= 0) s = truncateRunes(s, static_cast<size_t>(prec));
                } else {
                    s = badVerb(verb, a);
                }
                break;
            case 'w':
                s = (a.kind() == FmtArg::Kind::Err) ? std::string(a.str()) : badVerb(verb, a);
                break;
            case 'd':
                if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Dur) {
                    s = std::to_string(a.i());
                    if (plus && a.i() >= 0) s = "+" + s;
                } else if (a.kind() == FmtArg::Kind::Uint) {
                    s = std::to_string(a.u());
                } else {
                    s = badVerb(verb, a);
                }
                break;
            case 'q':
                s = (a.kind() == FmtArg::Kind::Str || a.kind() == FmtArg::Kind::Err) ? quoteGo(a.str())
                                                                                      : badVerb(verb, a);
                break;
            case 'x': {
                bool ok;
                s = hexOf(a, ok);
                if (!ok) s = badVerb(verb, a);
                break;
            }
            case 'f':
            case 'F':
                if (a.kind() == FmtArg::Kind::Float) {
                    s = formatFloatFixed(a.d(), prec < 0 ? 6 : prec);
                    if (plus && !s.empty() && s[0] != '-') s = "+" + s;
                } else {
                    s = badVerb(verb, a);
                }
                break;
            case 't':
                s = a.kind() == FmtArg::Kind::Bool ? plainValue(a) : badVerb(verb, a);
                break;
            default: s = badVerb(verb, a); break;
        }
        out += width > 0 ? pad(std::move(s), width, left, zero && verb != 's' && verb != 'q') : s;
    }
    if (!reordered && argi < n) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < n; ++k) {
            if (k > argi) out += ", ";
            out += typeName(args[k]);
            out += '=';
            out += plainValue(args[k]);
        }
        out += ')';
    }
    return out;
}

Error errorfv(std::string_view fmt, std::initializer_list<FmtArg> args, const Error* cause) {
    std::string msg = strfv(fmt, args);
    if (cause) return Error(std::move(msg), *cause);
    return Error(std::move(msg));
}

}  // namespace kelvora
