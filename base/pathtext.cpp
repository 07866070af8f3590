#include "base/pathtext.h"

#include "base/strings.h"

namespace kelvora {

std::string_view baseNameAny(std::string_view p) {
    size_t cut = p.find_last_of("/\\");
    return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

std::string_view dirNameAny(std::string_view p) {
    size_t cut = p.find_last_of("/\\");
    return cut == std::string_view::npos ? std::string_view() : p.substr(0, cut);
}

std::string extLower(std::string_view p) {
    std::string_view base = baseNameAny(p);
    size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string() : asciiLower(base.substr(dot));
}

}  // namespace kelvora
