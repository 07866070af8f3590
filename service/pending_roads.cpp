#include "service/pending_roads.h"

namespace kelvora {

Result<std::string> runOpenCommand(DesktopApp&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&) {
    return fail("dosya açma komutu bu sürümde henüz yok");
}

Result<std::string> grblRealtime(const std::string&, const MachineSetting&) {
    return fail("GRBL uzaktan komutu bu sürümde henüz yok");
}

Result<std::string> grblStartStream(const std::string&, std::string_view, const MachineSetting&) {
    return fail("GRBL akışı bu sürümde henüz yok");
}

}  // namespace kelvora
