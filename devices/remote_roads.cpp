#include "devices/remote_roads.h"

#include "base/format.h"

namespace kelvora {
namespace {
Error notYet(std::string_view family) { return Error(strf("%s uzaktan komutu bu sürümde henüz yok", family)); }
}  // namespace

Status elegooUpload(const PrinterSetting&, const std::string&, std::string_view, bool) {
    return tl::unexpected(notYet("elegoo"));
}
Result<std::string> elegooControl(const PrinterSetting&, const std::string&, const std::string&) {
    return tl::unexpected(notYet("elegoo"));
}

}  // namespace kelvora
