// Resin slice files: CHITUBOX CTB/CBDDLP, ELEGOO GOO and Anycubic PWMX headers.
#include "slicing/resin_meta.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/pathtext.h"

namespace kelvora {
namespace {

const char* const kHeaderError = "reçine dosyası başlığı tanınmadı";

enum class Order { Little, Big };

// Bytes beyond the data read as 0; callers check lengths first.
uint32_t rdU32(std::string_view d, uint64_t off, Order o) {
    uint8_t b[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        if (off + i < d.size()) b[i] = static_cast<uint8_t>(d[off + i]);
    if (o == Order::Little) return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

std::optional<float> rdF32(std::string_view d, uint64_t off, Order o) {
    if (off + 4 > d.size()) return std::nullopt;
    float v = std::bit_cast<float>(rdU32(d, off, o));
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

double saneF(std::optional<float> f) {
    if (!f) return 0;
    double v = *f;
    if (!(v > 0 && v <= 1000000)) return 0;
    return std::round(v * 100) / 100;
}
int64_t saneLayers(uint32_t n) { return n > 1000000 ? 0 : n; }
int64_t saneSeconds(uint32_t n) { return n > 5184000 ? 0 : n; }

}  // namespace

bool isResinSliceFile(std::string_view path) {
    std::string ext = extLower(path);
    return ext == ".ctb" || ext == ".cbddlp" || ext == ".goo" || ext == ".pwmx";
}

Result<SliceMeta> parseResinSliceMeta(std::string_view path, std::string_view data) {
    std::string ext = extLower(path);
    if (ext == ".ctb" || ext == ".cbddlp") return parseCTBMeta(data);
    if (ext == ".goo") return parseGOOMeta(data);
    if (ext == ".pwmx") return parsePWMXMeta(data);
    return fail(kHeaderError);
}

Result<SliceMeta> parseCTBMeta(std::string_view d) {
    if (d.size() < 4) return fail(kHeaderError);
    uint32_t magic = rdU32(d, 0, Order::Little);
    if (magic != 0x12FD0019 && magic != 0x12FD0086 && magic != 0x12FD0106 && magic != 0xFF220810)
        return fail(kHeaderError);
    if (d.size() < 80) return fail(kHeaderError);
    SliceMeta m;
    m.slicer = "CHITUBOX";
    uint32_t version = rdU32(d, 4, Order::Little);
    m.layerCount = saneLayers(rdU32(d, 0x44, Order::Little));
    m.printSeconds = saneSeconds(rdU32(d, 0x4C, Order::Little));
    uint64_t p = d.size() >= 88 ? rdU32(d, 0x54, Order::Little) : 0;
    uint64_t size = d.size() >= 92 ? rdU32(d, 0x58, Order::Little) : 0;
    if (version >= 2 && p != 0 && size >= 32 && d.size() >= p + 32) {
        m.resinMl = saneF(rdF32(d, p + 20, Order::Little));
        m.filamentGrams = saneF(rdF32(d, p + 24, Order::Little));
    }
    return m;
}

Result<SliceMeta> parseGOOMeta(std::string_view d) {
    static constexpr unsigned char kVersion[] = {0x07, 0x00, 0x00, 0x00, 0x44, 0x4C, 0x50, 0x00};
    if (d.size() < 195477 || std::memcmp(d.data() + 4, kVersion, sizeof kVersion) != 0) return fail(kHeaderError);
    SliceMeta m;
    m.slicer = "ELEGOO GOO";
    m.layerCount = saneLayers(rdU32(d, 195310, Order::Big));
    m.printSeconds = saneSeconds(rdU32(d, 195446, Order::Big));
    m.resinMl = saneF(rdF32(d, 195450, Order::Big));
    m.filamentGrams = saneF(rdF32(d, 195454, Order::Big));
    return m;
}

Result<SliceMeta> parsePWMXMeta(std::string_view d) {
    if (d.size() < 40 || d.substr(0, 8) != "ANYCUBIC") return fail(kHeaderError);
    uint64_t h = rdU32(d, 20, Order::Little);
    if (h == 0 || d.size() < h + 88 || d.substr(h, 6) != "HEADER") return fail(kHeaderError);
    SliceMeta m;
    m.slicer = "Photon Workshop";
    m.resinMl = saneF(rdF32(d, h + 52, Order::Little));
    m.filamentGrams = saneF(rdF32(d, h + 68, Order::Little));
    if (rdU32(d, h + 12, Order::Little) >= 72) m.printSeconds = saneSeconds(rdU32(d, h + 84, Order::Little));
    uint64_t l = rdU32(d, 36, Order::Little);
    if (l != 0 && d.size() >= l + 20 && d.substr(l, 8) == "LAYERDEF")
        m.layerCount = saneLayers(rdU32(d, l + 16, Order::Little));
    return m;
}

}  // namespace kelvora
