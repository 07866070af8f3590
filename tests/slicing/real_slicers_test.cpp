// Debian's own PrusaSlicer and CuraEngine slice a small cube, and the result goes to the test
// service. Slow (a second or two per slicer): labelled so in CMake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fileutil.h"
#include "i18n/i18n.h"
#include "slicing/slice_run.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;

namespace {

// A closed cube of the given edge as an ASCII STL: two triangles per face, normals outwards.
std::string cubeStl(double e) {
    const double v[8][3] = {{0, 0, 0}, {e, 0, 0}, {e, e, 0}, {0, e, 0}, {0, 0, e}, {e, 0, e}, {e, e, e}, {0, e, e}};
    const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                              {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5}, {3, 0, 4}, {3, 4, 7}};
    std::string s = "solid cube\n";
    for (const auto& f : faces) {
        s += " facet normal 0 0 0\n  outer loop\n";
        for (int i : f)
            s += "   vertex " + std::to_string(v[i][0]) + " " + std::to_string(v[i][1]) + " " +
                 std::to_string(v[i][2]) + "\n";
        s += "  endloop\n endfacet\n";
    }
    return s + "endsolid cube\n";
}

struct RealSlicer {
    RealSlicer() { std::ofstream(model) << cubeStl(20); }
    // Slices with the detected program and uploads the output as the programs tab does.
    SliceResult sliceAndUpload(const DetectedSoftware& program, const SliceProfile& profile) {
        agent->software = {program};
        EXPECT_TRUE(agent->SetSliceProfile(program.ID, profile));
        auto [res, st] = agent->SliceWithProgram(program.ID, model);
        EXPECT_TRUE(st) << st.error().message << "\n" << res.Log;
        if (!st) return res;
        auto id = agent->UploadPrintFile(res.Path, "cube.stl", res.Meta);
        EXPECT_TRUE(id) << id.error().message;
        RecordedRequest req = svc.last("POST", "/api/agent/print-files");
        for (const auto& p : req.parts) {
            if (p.name == "file") {
                EXPECT_EQ(p.content, readFile(res.Path, 64u << 20).value_or("?"));
            } else if (p.name == "meta") {
                EXPECT_EQ(Json::parse(p.content), toJson(res.Meta));
            }
        }
        return res;
    }

    TestService svc;
    TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
    std::string model = agent.dir.file("cube.stl");
};

TEST(RealSlicers, PrusaSlicerSlicesACubeWithItsProfiles) {
    if (!fileExists("/usr/bin/prusa-slicer")) GTEST_SKIP() << "prusa-slicer is not installed";
    RealSlicer r;
    const std::string process = r.agent.dir.file("process.ini"), filament = r.agent.dir.file("pla.ini");
    std::ofstream(process) << "layer_height = 0.3\nfirst_layer_height = 0.3\nfill_density = 10%\n";
    std::ofstream(filament) << "filament_diameter = 1.75\nfilament_density = 1.24\n";
    SliceResult res = r.sliceAndUpload({.ID = "prusaslicer",
                                        .Name = "PrusaSlicer",
                                        .Category = "fdm",
                                        .Level = "slice",
                                        .Path = "/usr/bin/prusa-slicer"},
                                       {.Process = process, .Filament = filament});
    EXPECT_EQ(res.Path, joinPath(joinPath(r.agent.dir.path(), kSliceOutputDir), "cube.gcode"));
    EXPECT_GT(res.Meta.printSeconds, 60);
    EXPECT_GT(res.Meta.filamentMeters, 0.1);
    EXPECT_GT(res.Meta.filamentGrams, 0.5);
    EXPECT_EQ(res.Meta.layerCount, 67);  // 20 mm in 0.3 mm layers
    EXPECT_TRUE(res.Meta.slicer.starts_with("PrusaSlicer 2.")) << res.Meta.slicer;
}

TEST(RealSlicers, CuraEngineSlicesACubeAndReportsItsRealHeader) {
    const std::string def = "/usr/share/cura/resources/definitions/fdmprinter.def.json";
    if (!fileExists("/usr/bin/CuraEngine") || !fileExists(def)) GTEST_SKIP() << "cura-engine or cura is not installed";
    RealSlicer r;
    // Cura's front end as the detected program: its engine beside it does the slicing.
    const std::string front = fileExists("/usr/bin/cura") ? "/usr/bin/cura" : "/usr/bin/CuraEngine";
    SliceResult res = r.sliceAndUpload(
        {.ID = "cura", .Name = "UltiMaker Cura", .Category = "fdm", .Level = "slice", .Path = front}, {.Printer = def});
    EXPECT_GT(res.Meta.printSeconds, 60);
    EXPECT_NE(res.Meta.printSeconds, 6666);  // the placeholder the engine writes into the file
    EXPECT_GT(res.Meta.filamentMeters, 0.1);
    EXPECT_GT(res.Meta.layerCount, 100);
    EXPECT_EQ(res.Meta.slicer, "Cura");
}

}  // namespace
