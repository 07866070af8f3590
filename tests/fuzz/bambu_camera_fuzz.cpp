// libFuzzer target: the camera stream of a Bambu P1 or A1 printer after the login (TLS on port
// 6000): a 16-byte header whose first 4 bytes give the size, then the JPEG. A frame read is
// within the limit and is a JPEG; the reader never asks for more than the header and the size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "camera/camera_bambu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    size_t asked = 0;
    auto frame = readBambuFrame([&](size_t n) -> Result<std::string> {
        asked += n;
        if (n > 16 + kBambuFrameLimit) std::abort();
        if (stream.size() < n) return fail("EOF");
        std::string out(stream.substr(0, n));
        stream.remove_prefix(n);
        return out;
    });
    if (asked > 16 + kBambuFrameLimit) std::abort();
    if (!frame) return 0;
    const std::string& j = *frame;
    if (j.size() < 4 || j.size() > kBambuFrameLimit || j.compare(0, 2, "\xFF\xD8") != 0 ||
        j.compare(j.size() - 2, 2, "\xFF\xD9") != 0)
        std::abort();
    return 0;
}
