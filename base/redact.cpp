#include "base/redact.h"

namespace kelvora {
namespace {

// Where the authority that starts at from ends: the path, query or fragment, or, inside free
// text, anything that cannot be part of an address.
size_t authorityEnd(std::string_view s, size_t from, bool freeText) {
    for (size_t i = from; i < s.size(); ++i) {
        char c = s[i];
        if (c == '/' || c == '?' || c == '#' || c == '\\') return i;
        if (freeText && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
                         c == '>' || c == '`'))
            return i;
    }
    return s.size();
}

}  // namespace

std::string redactURL(std::string_view address) {
    size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::string(address);
    size_t start = scheme + 3;
    size_t end = authorityEnd(address, start, false);
    size_t at = address.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, start));
    out += "***";
    out += address.substr(start + at);
    return out;
}

std::string redactText(std::string_view text) {
    std::string out;
    size_t done = 0;
    for (size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", done)) {
        size_t start = scheme + 3;
        size_t end = authorityEnd(text, start, true);
        size_t at = text.substr(start, end - start).rfind('@');
        out += text.substr(done, start - done);
        if (at != std::string_view::npos) {
            out += "***";
            out += text.substr(start + at, end - start - at);
        } else {
            out += text.substr(start, end - start);
        }
        done = end;
    }
    out += text.substr(done);
    return out;
}

}  // namespace kelvora
