#include "slicing/resin_meta.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "slicing/slicer.h"

using namespace kelvora;

namespace {

// A header image built byte by byte, as the slicers lay them out.
struct Image {
    std::string bytes;
    bool big = false;

    explicit Image(size_t size, bool bigEndian = false) : bytes(size, '\0'), big(bigEndian) {}
    Image& u32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            int shift = big ? 24 - 8 * i : 8 * i;
            if (off + i < bytes.size()) bytes[off + i] = static_cast<char>((v >> shift) & 0xFF);
        }
        return *this;
    }
    Image& f32(size_t off, float v) { return u32(off, std::bit_cast<uint32_t>(v)); }
    Image& text(size_t off, std::string_view s) {
        bytes.replace(off, s.size(), s);
        return *this;
    }
};

constexpr uint32_t kCtbMagic = 0x12FD0086;

Image ctb(uint32_t version, float ml, float grams, size_t size = 200) {
    Image im(size);
    im.u32(0, kCtbMagic).u32(4, version).u32(0x44, 250).u32(0x4C, 3723);
    if (size >= 92) im.u32(0x54, 120).u32(0x58, 60);
    if (size >= 152) im.f32(120 + 20, ml).f32(120 + 24, grams);
    return im;
}

Image goo(size_t size = 195477) {
    Image im(size, true);
    im.text(4, std::string("\x07\x00\x00\x00\x44\x4C\x50\x00", 8));
    if (size >= 195458) im.u32(195310, 321).u32(195446, 5400).f32(195450, 12.345f).f32(195454, 15.5f);
    return im;
}

Image pwmx(uint32_t headerLength, bool layerDef) {
    const size_t h = 64, d = 200;
    Image im(260);
    im.text(0, "ANYCUBIC").u32(20, h).u32(36, layerDef ? d : 0);
    im.text(h, "HEADER").u32(h + 12, headerLength).f32(h + 52, 20.25f).f32(h + 68, 24.5f).u32(h + 84, 7200);
    im.text(d, "LAYERDEF").u32(d + 16, 480);
    return im;
}

struct Case {
    const char* name;
    std::string path;
    std::string data;
    bool ok;
    SliceMeta want;
};

TEST(ResinMeta, HeadersOfEachFormat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Case cases[] = {
        {"CTB v3", "a.ctb", ctb(3, 12.345f, 15.0f).bytes, true,
         {.printSeconds = 3723, .filamentGrams = 15, .layerCount = 250, .resinMl = 12.35, .slicer = "CHITUBOX"}},
        {"CBDDLP v1: no parameter block", "a.CBDDLP", ctb(1, 12, 15).bytes, true,
         {.printSeconds = 3723, .layerCount = 250, .slicer = "CHITUBOX"}},
        {"CTB: resin beyond the cap, weight not a number", "a.ctb", ctb(3, 1000001, nan).bytes, true,
         {.printSeconds = 3723, .layerCount = 250, .slicer = "CHITUBOX"}},
        {"CTB: block beyond the data", "a.ctb", ctb(3, 12, 15, 140).bytes, true,
         {.printSeconds = 3723, .layerCount = 250, .slicer = "CHITUBOX"}},
        {"CTB: 79 bytes", "a.ctb", ctb(3, 1, 1, 79).bytes, false, {}},
        {"CTB: another magic", "a.ctb", Image(200).u32(0, 0x12345678).bytes, false, {}},
        {"CTB: 3 bytes", "a.ctb", "\x86\x00\xFD", false, {}},
        {"GOO", "C:\\prints\\b.goo", goo().bytes, true,
         {.printSeconds = 5400, .filamentGrams = 15.5, .layerCount = 321, .resinMl = 12.35, .slicer = "ELEGOO GOO"}},
        {"GOO: one byte short", "b.goo", goo(195476).bytes, false, {}},
        {"GOO: another version", "b.goo", Image(195477).bytes, false, {}},
        {"PWMX", "c.pwmx", pwmx(80, true).bytes, true,
         {.printSeconds = 7200, .filamentGrams = 24.5, .layerCount = 480, .resinMl = 20.25, .slicer = "Photon Workshop"}},
        {"PWMX: short HEADER section, no LAYERDEF", "c.pwmx", pwmx(64, false).bytes, true,
         {.filamentGrams = 24.5, .resinMl = 20.25, .slicer = "Photon Workshop"}},
        {"PWMX: no HEADER", "c.pwmx", Image(260).text(0, "ANYCUBIC").u32(20, 64).bytes, false, {}},
        {"PWMX: HEADER offset beyond the data", "c.pwmx", Image(260).text(0, "ANYCUBIC").u32(20, 0xFFFFFFF0).bytes,
         false, {}},
        {"another name", "d.stl", ctb(3, 1, 1).bytes, false, {}},
    };
    for (const auto& c : cases) {
        auto m = parseResinSliceMeta(c.path, c.data);
        ASSERT_EQ(m.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(m.error().message, "reçine dosyası başlığı tanınmadı") << c.name;
            EXPECT_TRUE(parseSliceOutput(c.path, c.data).Empty()) << c.name;
            continue;
        }
        EXPECT_EQ(m->printSeconds, c.want.printSeconds) << c.name;
        EXPECT_DOUBLE_EQ(m->filamentGrams, c.want.filamentGrams) << c.name;
        EXPECT_EQ(m->layerCount, c.want.layerCount) << c.name;
        EXPECT_DOUBLE_EQ(m->resinMl, c.want.resinMl) << c.name;
        EXPECT_EQ(m->slicer, c.want.slicer) << c.name;
        EXPECT_EQ(m->filamentMeters, 0) << c.name;
        EXPECT_EQ(parseSliceOutput(c.path, c.data).layerCount, c.want.layerCount) << c.name;
    }
}

TEST(ResinMeta, CapsOnCountsAndTimes) {
    Image big = ctb(3, std::numeric_limits<float>::infinity(), -1);
    big.u32(0x44, 1000001).u32(0x4C, 5184001);
    auto m = parseCTBMeta(big.bytes);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Empty());
    Image edge = ctb(3, 1000000, 0.004f);
    edge.u32(0x44, 1000000).u32(0x4C, 5184000);
    auto e = parseCTBMeta(edge.bytes);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->layerCount, 1000000);
    EXPECT_EQ(e->printSeconds, 5184000);
    EXPECT_EQ(e->resinMl, 1000000);
    EXPECT_EQ(e->filamentGrams, 0);  // rounds to 0.00
}

TEST(ResinMeta, Names) {
    for (const char* p : {"a.ctb", "A.CTB", "x/y.cbddlp", "x\\y.Goo", "z.pwmx"}) EXPECT_TRUE(isResinSliceFile(p)) << p;
    for (const char* p : {"a.ctb.gcode", "ctb", "a.ctb\\b", "dir.ctb/file", "a.pwma", ""}) EXPECT_FALSE(isResinSliceFile(p)) << p;
}

}  // namespace
