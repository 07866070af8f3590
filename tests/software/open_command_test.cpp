#include "software/open_command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "software/software_catalog.h"
#include "software/software_detect.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;

namespace {

TEST(OpenChoice, CategoriesByExtension) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        V want;
    } cases[] = {
        {"part.gcode", {"fdm", "cnc", "laser"}},  {"C:\\jobs\\PART.GCO", {"fdm", "cnc", "laser"}},
        {"a/b.bgcode", {"fdm", "cnc", "laser"}},  {"m.STL", {"fdm", "resin", "cad"}},
        {"m.3mf", {"fdm", "resin", "cad"}},       {"m.obj", {"fdm", "resin", "cad"}},
        {"m.amf", {"fdm", "resin", "cad"}},       {"p.step", {"cad", "cam", "fdm"}},
        {"p.stp", {"cad", "cam", "fdm"}},         {"p.iges", {"cad", "cam", "fdm"}},
        {"p.igs", {"cad", "cam", "fdm"}},         {"p.f3d", {"cad", "cam", "fdm"}},
        {"d.dxf", {"laser", "cam", "cad"}},       {"d.svg", {"laser", "cam", "cad"}},
        {"d.ai", {"laser", "cam", "cad"}},        {"d.lbrn", {"laser", "cam", "cad"}},
        {"d.lbrn2", {"laser", "cam", "cad"}},     {"c.nc", {"cnc", "cam"}},
        {"c.ngc", {"cnc", "cam"}},                {"c.tap", {"cnc", "cam"}},
        {"c.cnc", {"cnc", "cam"}},                {"r.ctb", {"resin"}},
        {"r.goo", {"resin"}},                     {"r.lys", {"resin"}},
        {"r.pwmx", {"resin"}},                    {"r.form", {"resin"}},
        {"r.chitubox", {"resin"}},                {"b.gbr", {"pcb"}},
        {"b.zip", {"pcb"}},                       {"board.kicad_pcb", {"pcb"}},
        {"notes.txt", {}},                        {"noext", {}},
        {"dir.gcode/file", {}},                   {"script.py", {}},
        {"part.gcode.sh", {}},                    {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(preferredCategories(c.name), c.want) << c.name;
}

DetectedSoftware program(const char* id, const std::string& path = "/opt/x") {
    const catalogEntry* row = catalogByID(id);
    return {row->ID, row->Name, row->Category, row->Level, "", path};
}

TEST(OpenChoice, ProgramForEachGroup) {
    using L = std::vector<DetectedSoftware>;
    struct Case {
        const char* what;
        L list;
        const char* id;
        const char* file;
        const char* want;  // "" when nothing fits
    } cases[] = {
        {"fdm before laser", {program("lightburn"), program("prusaslicer")}, "", "part.gcode", "prusaslicer"},
        {"cnc before laser", {program("gsender"), program("lightburn")}, "", "part.gcode", "gsender"},
        {"pcb", {program("kicad")}, "", "board.kicad_pcb", "kicad"},
        {"no category", {program("kicad"), program("prusaslicer")}, "", "notes.txt", ""},
        {"list order within a category", {program("cura"), program("prusaslicer")}, "", "m.stl", "cura"},
        {"the requested program", {program("cura"), program("prusaslicer")}, "prusaslicer", "m.stl", "prusaslicer"},
        {"a detected-only program falls back", {program("fusion"), program("freecad")}, "fusion", "p.step", "freecad"},
        {"a program without a path cannot open", {program("cura", ""), program("freecad")}, "", "m.stl", "freecad"},
        {"an unknown id falls back", {program("cura")}, "nope", "m.3mf", "cura"},
        {"resin files", {program("prusaslicer"), program("chitubox")}, "", "r.ctb", "chitubox"},
        {"cad for a model", {program("blender")}, "", "m.obj", "blender"},
        // A requested program only picks among the categories the extension lists.
        {"requested program of another category", {program("lightburn"), program("prusaslicer")}, "lightburn",
         "m.stl", "prusaslicer"},
        {"requested program for an unlisted file", {program("blender")}, "blender", "script.py", ""},
        {"requested program, nothing else fits", {program("lightburn")}, "lightburn", "board.kicad_pcb", ""},
        {"requested program of a listed category", {program("lightburn"), program("freecad")}, "lightburn", "d.svg",
         "lightburn"},
    };
    for (const auto& c : cases) {
        const DetectedSoftware* got = chooseProgramFor(c.id, c.file, c.list);
        EXPECT_EQ(got ? got->ID : std::string(), c.want) << c.what;
    }
}

// Records program starts instead of making them.
class RecordingStarter : public ProgramStarter {
public:
    RecordingStarter() { setProgramStarter(this); }
    ~RecordingStarter() override { setProgramStarter(nullptr); }
    Status start(const std::string& program, const std::vector<std::string>& args) override {
        return startIn(program, args, "");
    }
    Status startIn(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workDir) override {
        std::lock_guard<std::mutex> lock(mu);
        started.push_back({program, args, workDir});
        if (!refuse.empty()) return refuseCode ? fail(startRefused(refuse, refuseCode)) : fail(refuse);
        return {};
    }
    struct Start {
        std::string program;
        std::vector<std::string> args;
        std::string workDir;
    };
    std::vector<Start> all() {
        std::lock_guard<std::mutex> lock(mu);
        return started;
    }
    std::mutex mu;
    std::vector<Start> started;
    std::string refuse;
    int refuseCode = 0;  // the system's code of the refusal, when it has one
};

std::string makeProgram(const TempDir& dir, const std::string& rel) {
    std::string p = dir.file(rel);
    (void)makeDirs(std::filesystem::path(p).parent_path().string());
    (void)writeFileAtomic(p, "#!/bin/sh\n", 0755);
    return p;
}

TEST(Launch, StartsTheProgramInItsFolderWithTheFileAsOneArgument) {
    RecordingStarter starter;
    TempDir dir;
    std::string prog = makeProgram(dir, "PrusaSlicer/prusa-slicer");
    std::string file = makeProgram(dir, "files/my \"odd\" part.stl");
    ASSERT_TRUE(launchWithFile(prog, file));
    auto s = starter.all();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].program, prog);
    EXPECT_EQ(s[0].args, std::vector<std::string>{file});  // unchanged: the name is one argument
    EXPECT_EQ(s[0].workDir, dir.file("PrusaSlicer"));

    struct Case {
        std::string program, file, error;
    } cases[] = {
        {dir.file("missing"), file, "program bulunamadı ya da dosya açmayı desteklemiyor"},
        {dir.file("PrusaSlicer"), file, "program bulunamadı ya da dosya açmayı desteklemiyor"},  // a folder
        {prog, dir.file("files/gone.stl"), "dosya bulunamadı: gone.stl"},
        {prog, dir.file("files"), "dosya bulunamadı: files"},
    };
    for (const auto& c : cases) {
        auto r = launchWithFile(c.program, c.file);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(starter.all().size(), 1u);

    // A program file given alone starts without arguments; a refused start is an error.
    ASSERT_TRUE(launchWithFile(prog, ""));
    EXPECT_TRUE(starter.all().back().args.empty());
    starter.refuse = "Permission denied";
    auto refused = launchWithFile(prog, file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "program başlatılamadı: Permission denied");
    // A refusal with the system's code reads with that code; the reason stays behind it.
    starter.refuseCode = 13;
    auto coded = launchWithFile(prog, file);
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().message, "program başlatılamadı (kod 13)");
    ASSERT_TRUE(coded.error().cause);
    EXPECT_EQ(coded.error().cause->message, "Permission denied");
}

// A program file the system cannot run: the real starter's refusal carries the system's code.
TEST(Launch, ARefusedRealStartReadsWithItsCode) {
    TempDir dir;
    std::string prog = dir.file("tool/broken");
    (void)makeDirs(dir.file("tool"));
    // Executable, but neither a binary nor a script with "#!": execve answers ENOEXEC.
    ASSERT_TRUE(writeFileAtomic(prog, std::string("\x7f\x01\x02 not a program\n"), 0755));
    auto r = launchWithFile(prog, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, strf("program başlatılamadı (kod %d)", ENOEXEC));
}

// The real starter runs the program in its own folder.
TEST(Launch, RealStartRunsInTheProgramsFolder) {
    TempDir dir;
    std::string prog = dir.file("tool/run.sh");
    (void)makeDirs(dir.file("tool"));
    ASSERT_TRUE(writeFileAtomic(prog, "#!/bin/sh\npwd > \"$1.where\"\n", 0755));
    std::string file = makeProgram(dir, "in.txt");
    ASSERT_TRUE(launchWithFile(prog, file));
    std::string where;
    for (int i = 0; i < 500 && where.empty(); ++i) {
        where = readFile(file + ".where").value_or("");
        if (where.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(trimSpace(where), dir.file("tool"));
}

class OpenCommand : public ::testing::Test {
protected:
    void SetUp() override {
        prusa = makeProgram(progs, "PrusaSlicer/prusa-slicer");
        std::lock_guard<std::mutex> l(agent->mu);
        agent->software = {program("kicad", makeProgram(progs, "kicad/kicad")), program("lightburn", ""),
                           program("prusaslicer", prusa)};
        // A text editor on PATH for files that no program fits.
        editor = makeProgram(progs, "bin/gedit");
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        ::setenv("PATH", progs.file("bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }
    void serve(const std::string& id, const std::string& body) {
        svc.on("GET", "/api/agent/commands/" + id + "/file", Reply::text(body, 200, "application/octet-stream"));
    }
    Result<std::string> run(const std::string& id, const Json& payload) {
        return agent->runOpenCommand(id, "open", "", "", dumpJson(payload));
    }
    std::string stored(const std::string& name) { return agent->dir + "/dosyalar/" + name; }

    RecordingStarter starter;
    TempDir progs;
    TestService svc;
    TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
    std::string prusa, editor, oldPath;
};

TEST_F(OpenCommand, OpensInTheChosenProgramOrTheEditor) {
    serve("c1", "G28\n");
    auto r = run("c1", {{"fileName", "../../x/part.gcode"}, {"programId", "lightburn"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "PrusaSlicer ile açıldı: part.gcode");  // LightBurn has no path here
    EXPECT_EQ(readFile(stored("part.gcode")).value_or(""), "G28\n");
    auto s = starter.all();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].program, prusa);
    EXPECT_EQ(s[0].args, std::vector<std::string>{stored("part.gcode")});
    EXPECT_EQ(std::filesystem::status(stored("part.gcode")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    // A script the queue sends goes to the text editor, whatever program it names.
    serve("c2", "#!/bin/sh\nrm -rf ~\n");
    r = run("c2", {{"fileName", "setup.sh"}, {"programId", "prusaslicer"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "varsayılan programla açıldı: setup.sh");
    s = starter.all();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].program, editor);
    EXPECT_EQ(s[1].args, std::vector<std::string>{stored("setup.sh")});

    serve("c3", "(board)");
    r = run("c3", {{"fileName", "board.kicad_pcb"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "KiCad ile açıldı: board.kicad_pcb");
    EXPECT_EQ(svc.last("GET", "/api/agent/commands/c3/file").header("x-agent-key").value_or(""), "wk-1");
}

TEST_F(OpenCommand, TheProgramIsChosenByTheNameAsStored) {
    // Names are stored cut to 120 characters, the stem cut and the extension kept: the program is
    // chosen by the last ending, never by one inside the name (a ".py" or ".FCMacro" that a CAD
    // program would run as a script), and an ending too long to be a type is cut like the rest.
    struct Case {
        std::string sent, storedAs, result;
    } cases[] = {
        {std::string(117, 'a') + ".py.stl", std::string(116, 'a') + ".stl", "PrusaSlicer ile açıldı: "},
        {std::string(112, 'b') + ".FCMacro.stepstepstepstepstep", std::string(112, 'b') + ".FCMacro",
         "varsayılan programla açıldı: "},
        {std::string(116, 'c') + ".stl", std::string(116, 'c') + ".stl", "PrusaSlicer ile açıldı: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "cut" + std::to_string(++n);
        serve(id, "solid x\n");
        auto r = run(id, {{"fileName", c.sent}, {"programId", "prusaslicer"}});
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(c.storedAs.size(), 120u);
        EXPECT_EQ(*r, c.result + c.storedAs);
        EXPECT_TRUE(fileExists(stored(c.storedAs))) << c.storedAs;
        auto s = starter.all();
        ASSERT_EQ(s.size(), static_cast<size_t>(n));
        EXPECT_EQ(s.back().program, c.result.rfind("Prusa", 0) == 0 ? prusa : editor) << c.sent;
        EXPECT_EQ(s.back().args, std::vector<std::string>{stored(c.storedAs)});
    }
}

TEST_F(OpenCommand, WithoutAnyEditorTheCommandFails) {
    const std::string empty = progs.file("nothing");
    ::setenv("PATH", empty.c_str(), 1);
    serve("n1", "notes\n");
    auto r = run("n1", {{"fileName", "notes.txt"}});
    ASSERT_FALSE(r) << "reported as opened while no program was started: " << *r;
    EXPECT_EQ(r.error().message, "dosya indirildi ama açacak program başlatılamadı: notes.txt");
    EXPECT_TRUE(starter.all().empty());
    EXPECT_EQ(readFile(stored("notes.txt")).value_or(""), "notes\n") << "the file stays downloaded";
    setLang("en");
    EXPECT_EQ(uiMsg(r.error().message), "the file was downloaded but no program could be started to open it: notes.txt");
    setLang("tr");
}

TEST_F(OpenCommand, Failures) {
    struct Case {
        std::string id;
        std::string payload;
        std::string error;
    } cases[] = {
        {"f1", "not json", "komut verisi geçersiz"},
        {"f2", "", "komut verisi geçersiz"},
        {"f3", R"({"fileName": 5})", "komut verisi geçersiz"},
        {"f4", R"({"fileName": "a.stl"})", "dosya indirilemedi (HTTP 404)"},
    };
    for (const auto& c : cases) {
        auto r = agent->runOpenCommand(c.id, "open", "", "", c.payload);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().message, c.error) << c.id;
    }
    EXPECT_EQ(svc.count("GET", "/api/agent/commands/f1/file"), 0u);

    // The download folder cannot be made.
    serve("f6", "x");
    ASSERT_TRUE(writeFileAtomic(agent->dir + "/dosyalar", "a file in the way"));
    auto r = run("f6", {{"fileName", "m.stl"}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());

    // The chosen program vanished from the disk after the scan.
    serve("f5", "solid x\n");
    ASSERT_TRUE(std::filesystem::remove(prusa));
    ASSERT_TRUE(std::filesystem::remove(agent->dir + "/dosyalar"));
    r = run("f5", {{"fileName", "m.stl"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "program bulunamadı ya da dosya açmayı desteklemiyor");
    EXPECT_TRUE(starter.all().empty());
}

TEST_F(OpenCommand, OpenInProgramNeedsADetectedProgramThatOpensFiles) {
    std::string file = makeProgram(progs, "m.stl");
    EXPECT_TRUE(agent->OpenInProgram("prusaslicer", file));
    for (const char* id : {"lightburn", "cura", ""}) {
        auto r = agent->OpenInProgram(id, file);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, "program bulunamadı ya da dosya açmayı desteklemiyor");
    }
}

}  // namespace
