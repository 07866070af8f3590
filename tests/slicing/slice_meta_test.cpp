#include "slicing/slice_meta.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"

using namespace kelvora;

namespace {

TEST(SliceMetaJson, LeavesOutZeroAndEmptyFields) {
    EXPECT_EQ(dumpJson(toJson(SliceMeta{})), "{}");
    SliceMeta m{.printSeconds = 60, .filamentGrams = 1.5, .slicer = "Cura"};
    EXPECT_EQ(toJson(m), Json::parse(R"({"printSeconds":60,"filamentGrams":1.5,"slicer":"Cura"})"));
    auto back = decodeJson<SliceMeta>(dumpJson(toJson(m)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->printSeconds, 60);
    EXPECT_EQ(back->slicer, "Cura");
    EXPECT_TRUE(SliceMeta{.slicer = "Cura"}.Empty());
    EXPECT_FALSE(SliceMeta{.resinMl = 0.1}.Empty());
}

TEST(FormatMeta, JoinsThePartsInBothLanguages) {
    struct Case {
        SliceMeta m;
        const char* tr;
        const char* en;
    };
    const Case cases[] = {
        {{.printSeconds = 3723, .filamentGrams = 12.34, .layerCount = 250},
         "1 sa 2 dk · 12,3 g · 250 katman",
         "1 h 2 min · 12,3 g · 250 layers"},
        {{.printSeconds = 59}, "0 dk", "0 min"},
        {{.printSeconds = 3600}, "1 sa 0 dk", "1 h 0 min"},
        {{}, "", ""},
        {{.slicer = "Cura"}, "", ""},
        {{.filamentMeters = 2.34567}, "2,35 m", "2,35 m"},
        {{.filamentGrams = 4, .filamentMeters = 1.335}, "4,0 g", "4,0 g"},
        {{.layerCount = 1, .resinMl = 12.345}, "12,3 ml · 1 katman", "12,3 ml · 1 layer"},
        {{.printSeconds = 90061, .filamentGrams = 0.05, .resinMl = 3},
         "25 sa 1 dk · 0,1 g · 3,0 ml",
         "25 h 1 min · 0,1 g · 3,0 ml"},
    };
    for (const auto& c : cases) {
        setLang("tr");
        EXPECT_EQ(formatMeta(c.m), c.tr);
        setLang("en");
        EXPECT_EQ(formatMeta(c.m), c.en);
    }
    setLang("tr");
}

}  // namespace
