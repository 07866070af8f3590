#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace kelvora {

// The camera stream of Bambu P1 and A1 printers: "bambu://host[:port][?model=…]", TLS on port 6000.
inline constexpr int kBambuCameraPort = 6000;
inline constexpr size_t kBambuFrameLimit = 2u << 20;

// The dial address ("host:port", an IPv6 host in brackets) of a camera address.
Result<std::string> parseBambuCameraURL(const std::string& url);
// The 80-byte login: 0x40, 0x3000 (little-endian), 8 zero bytes, then user and code zero-padded to 32.
Result<std::string> bambuAuthPacket(const std::string& user, const std::string& accessCode);
// One frame of the stream: a 16-byte header (its first 4 bytes the size, little-endian) and the JPEG.
// readExact: exactly n bytes of the stream, or why not.
Result<std::string> readBambuFrame(const std::function<Result<std::string>(size_t)>& readExact);

}  // namespace kelvora
