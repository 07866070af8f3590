#pragma once

#include <string>

#include "base/error.h"

namespace kelvora {

// The vendor camera protocols: the Bambu camera stream ("bambu://host") and the Elegoo video.
// deviceId: the printer whose certificate pin the camera shares (empty: known by its host).
Result<std::string> fetchBambuSnapshot(const std::string& url, const std::string& accessCode,
                                       const std::string& deviceId = "");
Result<std::string> elegooSnapshot(const std::string& url, const std::string& baseUrl, const std::string& password);
// Switches an Elegoo printer's video on; its stream address, or empty.
std::string elegooEnableVideo(const std::string& host, const std::string& password);

}  // namespace kelvora
