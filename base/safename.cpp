#include "base/safename.h"

#include "base/strings.h"

namespace kelvora {
namespace {

// Last element of a slash path, as Go's path.Base: "" gives ".", only slashes give "/".
std::string_view lastElement(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return p;
    auto slash = p.rfind('/');
    if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
    return p;
}

bool keptAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

// The Turkish letters a workshop's file names commonly carry.
bool keptTurkish(std::string_view ch) {
    static constexpr std::string_view letters[] = {"ğ", "ü", "ş", "ö", "ç", "ı", "İ", "Ğ", "Ü", "Ş", "Ö", "Ç"};
    for (auto l : letters)
        if (ch == l) return true;
    return false;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

constexpr size_t kMaxChars = 120;
// Longer endings ("x." and a hundred letters) are no file type: they are cut like the rest.
constexpr size_t kMaxExtensionChars = 16;

// The name's ending from its last "." (not a leading one), or "" when it has none that names a type.
std::string_view extensionOf(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string_view ext = name.substr(dot);
    return utf8Length(ext) <= kMaxExtensionChars ? ext : std::string_view();
}

}  // namespace

std::string safeFileName(std::string_view name) {
    std::string slashed = replaceAll(name, "\\", "/");
    std::string_view base = lastElement(slashed);

    std::string out;
    for (size_t i = 0; i < base.size();) {
        // One character: a valid UTF-8 sequence, or a single stray byte.
        size_t len = truncateRunes(base.substr(i), 1).size();
        std::string_view ch = base.substr(i, len);
        i += len;
        bool kept = (ch.size() == 1 && keptAscii(static_cast<unsigned char>(ch[0]))) || keptTurkish(ch);
        std::string_view put = kept ? ch : std::string_view("_");
        if (put == "_" && !out.empty() && out.back() == '_') continue;
        out.append(put);
    }

    // Blanks and leading dots go until neither is left at the ends; the cut to 120 characters
    // can bring either back to the front or end, so the rule runs again after it.
    auto tidy = [](std::string_view v) {
        while (true) {
            v = trimBlanks(v);
            if (v.empty() || v.front() != '.') return std::string(v);
            v.remove_prefix(1);
        }
    };
    std::string result = tidy(out);
    if (utf8Length(result) > kMaxChars) {
        // The cut takes characters from the end of the stem, never the extension: a printer
        // takes a file by its ending (PrusaLink stores a name without ".gcode" as no print file,
        // OctoPrint refuses it), and a program opens it by the same.
        std::string_view ext = extensionOf(result);
        std::string_view stem = std::string_view(result).substr(0, result.size() - ext.size());
        std::string cut = truncateRunes(stem, kMaxChars - utf8Length(ext));
        result = tidy(std::string(trimBlanks(cut)) + std::string(ext));
    }
    if (result.empty() || result == "_") return "kelvora.gcode";
    return result;
}

}  // namespace kelvora
