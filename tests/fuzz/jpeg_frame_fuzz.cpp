// libFuzzer target: the bytes of a camera's snapshot or MJPEG stream, cut into pieces as the
// network delivers them (the first byte gives the piece size). Pieces or not, the image found is
// the one a single pass finds, it starts and ends with its markers, and the walk looks at each
// byte a bounded number of times.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "camera/camera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = firstJPEGFrame(bytes);
    if (whole && (whole->size() < 4 || whole->compare(0, 2, "\xFF\xD8") != 0 ||
                  whole->compare(whole->size() - 2, 2, "\xFF\xD9") != 0))
        std::abort();

    JpegFrameFinder finder;
    std::optional<std::pair<size_t, size_t>> got;
    size_t n = 0, calls = 0;
    while (!got && n < bytes.size()) {
        n = std::min(bytes.size(), n + piece);
        got = finder.find(bytes.substr(0, n));
        ++calls;
        if (finder.examined() > 4 * n + 4 * calls + 16) std::abort();
    }
    if (got.has_value() != whole.has_value()) std::abort();
    if (got && bytes.substr(got->first, got->second - got->first) != *whole) std::abort();

    FirstJpegReader reader(bytes.size() / 2);
    for (size_t at = 0; at < bytes.size(); at += piece)
        if (!reader.add(bytes.substr(at, piece))) break;
    (void)reader.finish(std::nullopt);
    return 0;
}
