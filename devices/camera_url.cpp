#include "devices/camera_url.h"

#include "base/strings.h"

namespace kelvora {

bool validCameraURL(std::string_view text) {
    std::string s = trimSpace(text);
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return false;
    auto sep = s.find("://");
    if (sep == std::string::npos) return false;
    std::string scheme = asciiLower(std::string_view(s).substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = std::string_view(s).substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (startsWith(authority, "[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return !host.empty();
}

}  // namespace kelvora
