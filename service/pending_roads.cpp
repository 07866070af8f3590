#include "service/pending_roads.h"

namespace kelvora {

Result<std::string> runOpenCommand(DesktopApp&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&) {
    return fail("dosya açma komutu bu sürümde henüz yok");
}

}  // namespace kelvora
