#include "base/redact.h"

namespace kelvora {
namespace {

bool endsFreeText(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// The address that starts with its scheme's "://" at `scheme`, redacted, appended to out; gives
// where the address ended. The authority ends at the path, query or fragment, or, inside free
// text, at anything that cannot be part of an address. The user part runs up to the last "@"
// before that end, so a password with "@" (or "\") in it is masked whole. The query and the
// fragment are dropped.
size_t appendRedacted(std::string& out, std::string_view s, size_t scheme, bool freeText) {
    const size_t start = scheme + 3;
    size_t end = start;
    for (; end < s.size(); ++end) {
        char c = s[end];
        if (c == '/' || c == '?' || c == '#') break;
        if (freeText && endsFreeText(c)) break;
    }
    size_t at = s.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
        out += s.substr(scheme, end - scheme);
    } else {
        out += "://***";
        out += s.substr(start + at, end - start - at);
    }
    // The path, then the query and the fragment, up to the address's end.
    size_t stop = end;
    while (stop < s.size() && !(freeText && endsFreeText(s[stop]))) ++stop;
    // In free text, closing punctuation before the end belongs to the sentence ("(http://h/x?a=b):").
    size_t tail = stop;
    if (freeText)
        while (tail > end && std::string_view(")]},.;:!").find(s[tail - 1]) != std::string_view::npos) --tail;
    std::string_view rest = s.substr(end, tail - end);
    out += rest.substr(0, rest.find_first_of("?#"));
    out += s.substr(tail, stop - tail);
    return stop;
}

}  // namespace

std::string redactURL(std::string_view address) {
    size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, scheme));
    appendRedacted(out, address, scheme, false);
    return out;
}

std::string redactText(std::string_view text) {
    std::string out;
    size_t done = 0;
    for (size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", done)) {
        out += text.substr(done, scheme - done);
        done = appendRedacted(out, text, scheme, true);
    }
    out += text.substr(done);
    return out;
}

}  // namespace kelvora
