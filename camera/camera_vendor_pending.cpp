// The vendor camera protocols before their connectors are part of the build: each refuses with a
// fixed text, so a test or a capture of such a camera says why it failed.
#include "camera/camera_vendor.h"

namespace kelvora {

Result<std::string> elegooSnapshot(const std::string&, const std::string&, const std::string&) {
    return fail("Elegoo kamerası bu sürümde henüz yok");
}

std::string elegooEnableVideo(const std::string&, const std::string&) { return ""; }

}  // namespace kelvora
