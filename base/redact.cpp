#include "base/redact.h"

namespace kelvora {
namespace {

// The address that starts with its scheme's "://" at `scheme`, its authority masked, appended to
// out; gives where the authority ended. The authority ends at the path, query or fragment, or,
// inside free text, at anything that cannot be part of an address. The user part runs up to the
// last "@" before that end, so a password with "@" (or "\") in it is masked whole.
size_t appendMasked(std::string& out, std::string_view s, size_t scheme, bool freeText) {
    const size_t start = scheme + 3;
    size_t end = start;
    for (; end < s.size(); ++end) {
        char c = s[end];
        if (c == '/' || c == '?' || c == '#') break;
        if (freeText && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
                         c == '>' || c == '`'))
            break;
    }
    size_t at = s.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
        out += s.substr(scheme, end - scheme);
    } else {
        out += "://***";
        out += s.substr(start + at, end - start - at);
    }
    return end;
}

}  // namespace

std::string redactURL(std::string_view address) {
    size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, scheme));
    size_t end = appendMasked(out, address, scheme, false);
    out += address.substr(end);
    return out;
}

std::string redactText(std::string_view text) {
    std::string out;
    size_t done = 0;
    for (size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", done)) {
        out += text.substr(done, scheme - done);
        done = appendMasked(out, text, scheme, true);
    }
    out += text.substr(done);
    return out;
}

}  // namespace kelvora
