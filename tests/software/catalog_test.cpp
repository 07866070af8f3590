#include "software/software_catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/strings.h"

using namespace kelvora;

namespace {

bool idShape(const std::string& id) {
    if (id.empty() || id.front() == '-' || id.back() == '-') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

TEST(Catalog, Invariants) {
    const auto& rows = softwareCatalog();
    ASSERT_EQ(rows.size(), 67u);
    const std::set<std::string> categories = {"fdm", "resin", "laser", "cnc", "cam", "sheet", "waterjet", "scanner",
                                              "pcb", "cad"};
    std::set<std::string> ids, exes;
    std::map<std::string, int> levels, families;
    std::vector<std::string> withoutExes;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ID);
        EXPECT_TRUE(idShape(r.ID));
        EXPECT_TRUE(ids.insert(r.ID).second) << "ids are unique";
        EXPECT_FALSE(r.Name.empty());
        EXPECT_TRUE(categories.count(r.Category));
        ++levels[r.Level];
        if (r.Level == "slice") {
            ++families[r.SliceFamily];
        } else {
            EXPECT_EQ(r.SliceFamily, "");
        }
        if (r.Level == "detect") {
            EXPECT_EQ(r.LaunchExe, "");
        } else {
            ASSERT_FALSE(r.ExeNames.empty()) << "a program that opens files has an executable";
            EXPECT_EQ(r.LaunchExe, r.ExeNames.front());
        }
        if (r.ExeNames.empty()) withoutExes.push_back(r.ID);
        for (const auto& e : r.ExeNames) {
            EXPECT_EQ(e, asciiLower(e));
            EXPECT_TRUE(endsWith(e, ".exe")) << e;
            EXPECT_TRUE(exes.insert(e).second) << e << " names one program only";
            EXPECT_EQ(matchExeName(e), &r) << e;
        }
        EXPECT_EQ(catalogByID(r.ID), &r);
    }
    EXPECT_EQ(levels, (std::map<std::string, int>{{"slice", 11}, {"open", 22}, {"detect", 34}}));
    EXPECT_EQ(families,
              (std::map<std::string, int>{{"bambu", 1}, {"orca", 1}, {"prusa", 2}, {"cura-try", 1}, {"orca-try", 6}}));
    EXPECT_EQ(withoutExes, (std::vector<std::string>{"candle", "omax-intellimax", "altium"}));
    EXPECT_EQ(catalogByID("Cura"), nullptr);
    EXPECT_EQ(catalogByID(""), nullptr);
    EXPECT_EQ(catalogByID("cura "), nullptr);
}

TEST(Catalog, DisplayNames) {
    struct Case {
        const char* name;
        const char* id;  // nullptr: no match
    } cases[] = {
        {"  PrusaSlicer 2.8.1  ", "prusaslicer"},
        {"", nullptr},
        {" \t ", nullptr},
        {"Orca-Flashforge", "flashforge-orca"},
        {"OrcaSlicer", "orcaslicer"},
        {"Creality Print 5.1", "creality-print"},
        {"Creality Scan", "creality-scan"},
        {"Autodesk Fusion 360", "fusion"},
        {"Autodesk Fusion 360 Update", nullptr},
        {"SOLIDWORKS 2024 x64 Edition", "solidworks"},
        {"SOLIDWORKS eDrawings", nullptr},
        {"UltiMaker Cura 5.7.1", "cura"},
        {"cura", "cura"},
        {"Curator", nullptr},
        {"Rhino 8", "rhino"},
        {"Rhinoceros 7", "rhino"},
        {"Rhino", nullptr},
        {"xcs", "xtool-creative-space"},
        {"XCS Helper", nullptr},
        {"Anycubic Photon Workshop 3.1", "photon-workshop"},
        {"Candle 1.2", "candle"},
        {"Candlestick", nullptr},
        {"BLENDER 4.1", "blender"},
        {"Universal G-code Sender", "ugs"},
        {"Autodesk EAGLE 9.6", "eagle"},
        {"Autodesk Inventor Professional 2024", "inventor"},
        {"Autodesk Inventor Viewer", nullptr},
        {"AMADA Tools", "vpss"},
        {"KiCad 8.0", "kicad"},
        {"Bambu Studio", "bambu-studio"},
        {"BambuStudio", "bambu-studio"},
        {"Notepad++", nullptr},
    };
    for (const auto& c : cases) {
        const catalogEntry* row = matchDisplayName(c.name);
        EXPECT_EQ(row ? row->ID : std::string(), c.id ? c.id : "") << c.name;
    }
}

TEST(Catalog, ProgramFiles) {
    struct Case {
        const char* name;
        const char* id;
    } exeCases[] = {
        {" Bambu-Studio.EXE ", "bambu-studio"}, {"bambustudio.exe", "bambu-studio"}, {"cura.exe", "cura"},
        {"prusa-slicer", nullptr},            {"", nullptr},                      {"sldworks.exe", "solidworks"},
    };
    for (const auto& c : exeCases) {
        const catalogEntry* row = matchExeName(c.name);
        EXPECT_EQ(row ? row->ID : std::string(), c.id ? c.id : "") << c.name;
    }
    Case fileCases[] = {
        {"/usr/bin/prusa-slicer", "prusaslicer"},
        {"/usr/bin/FreeCAD", "freecad"},
        {"/opt/Bambu Studio/bambu-studio", "bambu-studio"},
        {"/usr/bin/cura.exe", "cura"},
        {"C:\\Tools\\prusa-slicer", nullptr},  // a Windows program file carries its extension
        {"/opt/x/prusa-slicer.sh", nullptr},
        {"C:\\Program Files\\Prusa3D\\PrusaSlicer\\PRUSA-SLICER.EXE", "prusaslicer"},
        {"relative/prusa-slicer", nullptr},
    };
    for (const auto& c : fileCases) {
        const catalogEntry* row = matchProgramFile(c.name);
        EXPECT_EQ(row ? row->ID : std::string(), c.id ? c.id : "") << c.name;
    }
}

TEST(Catalog, WhatCanOpenFiles) {
    for (const char* l : {"open", "slice", "send"}) EXPECT_TRUE(levelAtLeastOpen(l)) << l;
    for (const char* l : {"detect", "", "Open"}) EXPECT_FALSE(levelAtLeastOpen(l)) << l;
    std::vector<DetectedSoftware> list = {
        {.ID = "a", .Level = "slice", .Path = "/a"},
        {.ID = "b", .Level = "detect", .Path = "/b"},
        {.ID = "c", .Level = "open", .Path = ""},
        {.ID = "d", .Level = "send", .Path = "/d"},
    };
    auto open = openableFor(list);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].ID, "a");
    EXPECT_EQ(open[1].ID, "d");
}

}  // namespace
