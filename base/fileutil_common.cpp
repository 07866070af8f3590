#include "base/fileutil.h"

namespace kelvora {

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    if (out.back() != '/') out += '/';
    if (b.front() == '/') b.remove_prefix(1);
    out.append(b);
    return out;
}

}  // namespace kelvora
