#include "slicing/slice_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fileutil.h"
#include "base/http.h"
#include "base/timefmt.h"
#include "i18n/i18n.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace std::chrono_literals;

namespace {

using Args = std::vector<std::string>;

TEST(SliceArgs, CommandLinesOfEveryFamily) {
    setLang("en");
    const SliceProfile all{.Printer = "/p/printer.ini", .Process = "/p/process.ini", .Filament = "/p/pla.ini"};
    struct Case {
        const char* family;
        std::string model;
        SliceProfile profile;
        Args args;  // empty: an error is expected
        std::string output;
        std::string error;
    } cases[] = {
        {"prusa",
         "/m/cube.stl",
         {.Process = "/p/process.ini"},
         {"--export-gcode", "--load", "/p/process.ini", "--output", "/out/cube.gcode", "/m/cube.stl"},
         "/out/cube.gcode",
         ""},
        {"prusa",
         "/m/my part.stl",
         all,
         {"--export-gcode", "--load", "/p/printer.ini", "--load", "/p/process.ini", "--load", "/p/pla.ini", "--output",
          "/out/my part.gcode", "/m/my part.stl"},
         "/out/my part.gcode",
         ""},
        {"prusa", "/m/cube.stl", {}, {}, "", "choose at least one .ini profile (File → Export Config)"},
        {"cura-try",
         "/m/PART.STL",
         {.Printer = "/p/ender.def.json"},
         {"slice", "-v", "-j", "/p/ender.def.json", "-l", "/m/PART.STL", "-o", "/out/PART.gcode"},
         "/out/PART.gcode",
         ""},
        {"cura-try", "/m/part.3mf", {.Printer = "/p/ender.def.json"}, {}, "", "CuraEngine can only slice STL files"},
        {"cura-try",
         "/m/part.stl",
         {.Process = "/p/x.ini"},
         {},
         "",
         "choose a Cura printer definition file (.def.json)"},
        {"orca",
         "/m/bracket.gcode.stl",
         {.Printer = "/p/printer.json", .Process = "/p/process.json"},
         {"/m/bracket.gcode.stl", "--load-settings", "/p/process.json;/p/printer.json", "--slice", "0", "--outputdir",
          "/out", "--export-3mf", "bracket.gcode.3mf"},
         "/out/bracket.gcode.3mf",
         ""},
        {"bambu",
         "/m/b.stl",
         {.Printer = "/p/pr.json", .Process = "/p/pc.json", .Filament = "/p/f.json"},
         {"/m/b.stl", "--load-settings", "/p/pc.json;/p/pr.json", "--load-filaments", "/p/f.json", "--slice", "0",
          "--outputdir", "/out", "--export-3mf", "b.gcode.3mf"},
         "/out/b.gcode.3mf",
         ""},
        {"orca-try",
         "/m/b.stl",
         {.Printer = "/p/pr.json"},
         {},
         "",
         "choose a printer and process profile (JSON exported from the program)"},
        {"orca",
         "/m/b.stl",
         {.Printer = "/p/a;b.json", .Process = "/p/pc.json"},
         {},
         "",
         "a profile path cannot contain \";\" (it would split the slicer's settings list): /p/a;b.json"},
        {"laser", "/m/b.stl", all, {}, "", "command-line slicing isn't supported for this program"},
        {"prusa", "", all, {}, "", "model file not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.model);
        auto got = sliceArgs(c.family, c.model, "/out", c.profile);
        if (c.args.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->args, c.args);
        EXPECT_EQ(got->output, c.output);
    }
    EXPECT_EQ(sliceStem("C:\\models\\benchy.stl"), "benchy");
    EXPECT_EQ(sliceStem("/m/bracket.gcode.stl"), "bracket");
    EXPECT_EQ(sliceStem("/m/../../etc/cron.d/x.stl"), "x");  // the output stays in its folder
}

TEST(ConsoleExe, TheConsoleTwinBesideTheFoundProgram) {
    struct Case {
        std::string exe;
        std::vector<std::string> present;
        std::string want;
    } cases[] = {
        {"C:\\SuperSlicer\\superslicer.exe",
         {"C:\\SuperSlicer\\superslicer_console.exe"},
         "C:\\SuperSlicer\\superslicer_console.exe"},
        {"C:\\SuperSlicer\\superslicer.exe",
         {"C:\\SuperSlicer\\superslicer-console.exe"},
         "C:\\SuperSlicer\\superslicer-console.exe"},
        {"C:\\Prusa\\prusa-slicer.exe", {}, "C:\\Prusa\\prusa-slicer.exe"},
        {"C:\\Prusa\\prusa-slicer.exe", {"C:\\Prusa\\prusa-slicer-console.exe"}, "C:\\Prusa\\prusa-slicer-console.exe"},
        {"C:\\Cura\\UltiMaker-Cura.exe", {"C:\\Cura\\curaengine.exe"}, "C:\\Cura\\curaengine.exe"},
        // Programs of this system carry no extension, nor do their twins.
        {"/usr/bin/cura", {"/usr/bin/CuraEngine"}, "/usr/bin/CuraEngine"},
        {"/usr/bin/prusa-slicer", {"/usr/bin/prusa-slicer-console.exe"}, "/usr/bin/prusa-slicer"},
        {"/opt/orca/orca-slicer", {"/opt/orca/CuraEngine"}, "/opt/orca/orca-slicer"},
    };
    for (const auto& c : cases) {
        auto exists = [&](const std::string& p) {
            return std::find(c.present.begin(), c.present.end(), p) != c.present.end();
        };
        EXPECT_EQ(consoleExe(c.exe, exists), c.want) << c.exe;
    }
}

TEST(SliceProfiles, StoredSavedAndASemicolonRefused) {
    TestAgent agent{refusedOrigin()};
    setLang("en");
    EXPECT_TRUE(agent->sliceProfile("prusaslicer").Empty());
    ASSERT_TRUE(agent->SetSliceProfile("prusaslicer", {.Printer = "/p/a.ini", .Process = "/p/b.ini"}));
    EXPECT_EQ(agent->sliceProfile("prusaslicer").Process, "/p/b.ini");
    Json saved = Json::parse(agent.savedConfig());
    EXPECT_EQ(saved["sliceProfiles"],
              Json::parse(R"({"prusaslicer": {"printer": "/p/a.ini", "process": "/p/b.ini"}})"));

    auto refused = agent->SetSliceProfile("orcaslicer", {.Printer = "/p/x;y.json", .Process = "/p/z.json"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("cannot contain \";\""), std::string::npos);
    EXPECT_TRUE(agent->sliceProfile("orcaslicer").Empty());
    EXPECT_FALSE(Json::parse(agent.savedConfig())["sliceProfiles"].contains("orcaslicer"));
}

// An agent with one detected slicer, a fake program in its own folder.
struct FakeSlicerAgent {
    explicit FakeSlicerAgent(const std::string& id, const std::string& exeName, const std::string& body,
                             SliceProfile profile = {.Process = "/p/process.ini"}) {
        setLang("en");
        exe = writeScript(bin, exeName, body);
        agent->software = {{.ID = id, .Name = "Fake " + id, .Category = "fdm", .Level = "slice", .Path = exe}};
        agent->cfg.sliceProfiles[id] = profile;
        std::ofstream(model) << "solid x\nendsolid x\n";
    }
    ~FakeSlicerAgent() { setSliceLimit(kSliceLimit); }
    std::string out(const std::string& name) const {
        return joinPath(joinPath(agent.dir.path(), kSliceOutputDir), name);
    }

    TempDir bin;
    TestAgent agent{refusedOrigin()};
    std::string exe;
    std::string model = bin.file("cube.stl");
};

// The prusa family's output path is the argument after "--output".
constexpr const char* kOutputArg = R"(out=""; prev=""
for a in "$@"; do [ "$prev" = "--output" ] && out="$a"; prev="$a"; done
)";

TEST(SliceWithProgram, ArgumentsResultAndFiguresOfAFakeSlicer) {
    FakeSlicerAgent f("prusaslicer", "prusa-slicer", std::string(kOutputArg) + R"(
for a in "$@"; do printf '%s\n' "$a"; done > "$(dirname "$0")/argv"
printf '; generated by PrusaSlicer 2.5.0+dfsg on 2026-12-16\n; filament used [mm] = 934.5\n; filament used [g] = 3.7\n; estimated printing time (normal mode) = 1h 2m 3s\n;LAYER_CHANGE\n' > "$out"
echo "Slicing result exported to $out"
exit 1
)");
    auto [res, st] = f.agent->SliceWithProgram("prusaslicer", f.model);
    ASSERT_TRUE(st) << st.error().message;  // a written output counts whatever the exit status
    EXPECT_EQ(res.Path, f.out("cube.gcode"));
    EXPECT_EQ(res.Meta.printSeconds, 3723);
    EXPECT_DOUBLE_EQ(res.Meta.filamentGrams, 3.7);
    EXPECT_EQ(res.Meta.layerCount, 1);
    EXPECT_EQ(res.Meta.slicer, "PrusaSlicer 2.5.0+dfsg");
    EXPECT_EQ(res.Log, "Slicing result exported to " + f.out("cube.gcode") + "\n");
    EXPECT_EQ(readFile(f.bin.file("argv")).value_or(""),
              "--export-gcode\n--load\n/p/process.ini\n--output\n" + f.out("cube.gcode") + "\n" + f.model + "\n");
}

TEST(SliceWithProgram, FailuresLeaveNoOutputBehind) {
    struct Case {
        const char* name;
        std::string id, exe;
        std::string body;
        std::string error;
    } cases[] = {
        {"clean exit, no file", "prusaslicer", "prusa-slicer", "exit 0\n", "no output file was produced"},
        {"error, no file", "prusaslicer", "prusa-slicer", "echo broken >&2; exit 2\n", "slicing failed: exit status 2"},
        {"empty file", "prusaslicer", "prusa-slicer", std::string(kOutputArg) + ": > \"$out\"\n",
         "no output file was produced"},
        {"empty file, error", "prusaslicer", "prusa-slicer", std::string(kOutputArg) + ": > \"$out\"\nexit 1\n",
         "slicing failed: exit status 1"},
        {"cura, no file", "cura", "CuraEngine", "exit 0\n",
         "no output file was produced (this Orca-based program may not support the command line — use “Open in "
         "program”)"},
        {"killed", "prusaslicer", "prusa-slicer", "kill -9 $$\n", "slicing failed: signal: killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSlicerAgent f(c.id, c.exe, c.body, {.Printer = "/p/def.json", .Process = "/p/process.ini"});
        // An old output of the same model must never pass for the new one.
        ASSERT_TRUE(makeDirs(f.out("")));
        std::ofstream(f.out("cube.gcode")) << ";TIME:100\n";
        auto [res, st] = f.agent->SliceWithProgram(c.id, f.model);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_EQ(res.Path, "");
        EXPECT_FALSE(fileExists(f.out("cube.gcode")));
    }
}

TEST(SliceWithProgram, TheLimitEndsARunAndRemovesItsPartialOutput) {
    FakeSlicerAgent f("prusaslicer", "prusa-slicer",
                      std::string(kOutputArg) + "echo 'half a layer' > \"$out\"\necho working\nsleep 300\n");
    setSliceLimit(1s);
    auto [res, st] = f.agent->SliceWithProgram("prusaslicer", f.model);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "slicing timed out (1s)");
    EXPECT_EQ(res.Path, "");
    EXPECT_EQ(res.Log, "working\n");
    EXPECT_FALSE(fileExists(f.out("cube.gcode")));
    setLang("tr");
    setSliceLimit(kSliceLimit);
    EXPECT_EQ(Tf("sx.timeout", formatDuration(sliceLimit())), "dilimleme zaman aşımı (15m0s)");
}

TEST(SliceWithProgram, OnlyTheEndOfTheSlicersOutputIsKept) {
    FakeSlicerAgent f("prusaslicer", "prusa-slicer", "seq 1 20000\necho the-end\nexit 4\n");
    auto [res, st] = f.agent->SliceWithProgram("prusaslicer", f.model);
    ASSERT_FALSE(st);
    ASSERT_EQ(res.Log.size(), kSliceLogBytes);
    EXPECT_TRUE(res.Log.ends_with("19999\n20000\nthe-end\n"));
}

// CuraEngine writes placeholders into the file; its verbose report carries the real header.
constexpr const char* kCuraFile = R"(out=""; prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
printf ';FLAVOR:Marlin\n;TIME:6666\n;Filament used: 0m\n;Layer height: 0.1\n;Generated with Cura_SteamEngine 4.13.0\n;LAYER_COUNT:198\n' > "$out"
)";

TEST(SliceWithProgram, CuraFiguresComeFromItsReportNeverFromPlaceholders) {
    const std::string report = R"(Gcode header after slicing:
;FLAVOR:Marlin
;TIME:2596
;Filament used: 1.89346m
;Layer height: 0.1
End of gcode header.
Print time (s): 2596
)";
    {
        FakeSlicerAgent f("cura", "CuraEngine", std::string(kCuraFile) + "cat <<'EOF'\n" + report + "EOF\n",
                          {.Printer = "/p/def.json"});
        auto [res, st] = f.agent->SliceWithProgram("cura", f.model);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(res.Meta.printSeconds, 2596);
        EXPECT_DOUBLE_EQ(res.Meta.filamentMeters, 1.89346);
        EXPECT_EQ(res.Meta.layerCount, 198);
        EXPECT_EQ(res.Meta.slicer, "Cura");
    }
    {
        FakeSlicerAgent f("cura", "CuraEngine", kCuraFile, {.Printer = "/p/def.json"});
        auto [res, st] = f.agent->SliceWithProgram("cura", f.model);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(res.Meta.printSeconds, 0);
        EXPECT_EQ(res.Meta.filamentMeters, 0);
        EXPECT_EQ(res.Meta.layerCount, 198);
    }
}

// CuraEngine 5.x logs its header with spdlog on the marker's own line and prints no closing line
// (FffGcodeWriter::finalize: "Gcode header after slicing: {}"; the header as gcodeExport's
// getFileHeader writes it for Marlin: ;FLAVOR, ;TIME, ;Filament used, ;Layer height, the bounds,
// ;TARGET_MACHINE.NAME), followed by GCodeExport::finalize's "Print time (s): {}" lines.
constexpr const char* kCura5Report =
    "[2026-12-17 02:30:00.101] [info] Slicing model group 0 of 1\n"
    "[2026-12-17 02:30:01.622] [info] Gcode header after slicing: ;FLAVOR:Marlin\n"
    ";TIME:1519\n"
    ";Filament used: 0.714216m\n"
    ";Layer height: 0.2\n"
    ";MINX:128.2\n;MINY:128.2\n;MINZ:0.3\n;MAXX:147.8\n;MAXY:147.8\n;MAXZ:19.9\n"
    ";TARGET_MACHINE.NAME:Creality Ender-3\n"
    "\n"
    "[2026-12-17 02:30:01.622] [info] Print time (s): 1519\n"
    "[2026-12-17 02:30:01.622] [info] Print time (hr|min|s): 0h 25m 19s\n"
    "[2026-12-17 02:30:01.622] [info] Filament (mm^3): 1718\n";

TEST(CuraReport, TheHeaderOfFourAndOfFive) {
    auto five = curaReportMeta(kCura5Report);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->printSeconds, 1519);
    EXPECT_DOUBLE_EQ(five->filamentMeters, 0.714216);

    auto four = curaReportMeta(
        "Gcode header after slicing:\n;FLAVOR:Marlin\n;TIME:2596\n;Filament used: 1.89346m\n"
        ";Layer height: 0.1\nEnd of gcode header.\n;TIME:1\n");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->printSeconds, 2596);  // nothing after the header is read
    EXPECT_DOUBLE_EQ(four->filamentMeters, 1.89346);

    // Two extruders, the header ending the output.
    auto two = curaReportMeta(
        "[info] Gcode header after slicing: ;FLAVOR:RepRap\r\n;TIME:3679\r\n"
        ";Filament used: 1.9615m, 0.5m");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->printSeconds, 3679);
    EXPECT_DOUBLE_EQ(two->filamentMeters, 1.9615);

    EXPECT_FALSE(curaReportMeta("[info] Print time (s): 1519\n"));
    auto bare = curaReportMeta("[info] Gcode header after slicing: \n[info] Done\n;TIME:5\n");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->Empty());
}

TEST(SliceWithProgram, CuraFiveReportsAndTheFilesOwnHeader) {
    {  // 5.x: placeholders in the file, the real header in the report without a closing line
        FakeSlicerAgent f("cura", "CuraEngine", std::string(kCuraFile) + "cat >&2 <<'EOF'\n" + kCura5Report + "EOF\n",
                          {.Printer = "/p/def.json"});
        auto [res, st] = f.agent->SliceWithProgram("cura", f.model);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(res.Meta.printSeconds, 1519);
        EXPECT_DOUBLE_EQ(res.Meta.filamentMeters, 0.714216);
        EXPECT_EQ(res.Meta.layerCount, 198);
    }
    {  // a report without figures: the file's own header, when it holds real ones
        FakeSlicerAgent f("cura", "CuraEngine", R"(out=""; prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
printf ';FLAVOR:Marlin\n;TIME:4321\n;Filament used: 2.5m\n;Layer height: 0.2\n;Generated with Cura_SteamEngine 5.7.1\n;LAYER_COUNT:90\n' > "$out"
echo '[2026-12-17 02:30:01.622] [info] Gcode header after slicing: '
echo '[2026-12-17 02:30:01.622] [info] Print time (s): 4321'
)",
                          {.Printer = "/p/def.json"});
        auto [res, st] = f.agent->SliceWithProgram("cura", f.model);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(res.Meta.printSeconds, 4321);
        EXPECT_DOUBLE_EQ(res.Meta.filamentMeters, 2.5);
        EXPECT_EQ(res.Meta.layerCount, 90);
    }
}

// An output over the upload limit was produced: it is refused as too large, and not kept.
TEST(SliceWithProgram, AnOutputOverTheLimitIsTooLarge) {
    FakeSlicerAgent f("prusaslicer", "prusa-slicer",
                      std::string(kOutputArg) + "truncate -s " + std::to_string(kPrintFileMax + 1) + " \"$out\"\n");
    auto [res, st] = f.agent->SliceWithProgram("prusaslicer", f.model);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "the sliced file is too large (max 512 MB)");
    EXPECT_EQ(res.Path, "");
    EXPECT_FALSE(fileExists(f.out("cube.gcode")));
    setLang("tr");
    EXPECT_EQ(Tf("sx.tooLarge", 512), "dilimlenen dosya çok büyük (en fazla 512 MB)");
}

TEST(SliceWithProgram, OnlyDetectedSlicersWithAProfile) {
    FakeSlicerAgent f("prusaslicer", "prusa-slicer", "exit 0\n");
    f.agent->software.push_back({.ID = "fusion360", .Name = "Fusion", .Level = "open", .Path = f.exe});
    struct Case {
        std::string id;
        std::string error;
    } cases[] = {
        {"fusion360", "this program doesn't support command-line slicing — use “Open in program”"},
        {"orcaslicer", "this program doesn't support command-line slicing — use “Open in program”"},  // not detected
        {"no-such-program", "this program doesn't support command-line slicing — use “Open in program”"},
    };
    for (const auto& c : cases) {
        auto [res, st] = f.agent->SliceWithProgram(c.id, f.model);
        ASSERT_FALSE(st) << c.id;
        EXPECT_EQ(st.error().message, c.error) << c.id;
    }
    f.agent->cfg.sliceProfiles.clear();
    auto [res, st] = f.agent->SliceWithProgram("prusaslicer", f.model);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "choose at least one .ini profile (File → Export Config)");
}

TEST(UploadPrintFile, ThreePartsStreamedFromTheFileAndTheReplies) {
    TestService svc;
    TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
    setLang("en");
    std::string bytes = "G1 X1\n";
    bytes += std::string("\0\xff\r\n--", 6);
    bytes += std::string(300000, 'g');
    std::ofstream(agent.dir.file("cube.gcode"), std::ios::binary) << bytes;
    svc.on("POST", "/api/agent/print-files", Reply::json({{"ok", true}, {"id", "pf-7"}}));
    SliceMeta meta{.printSeconds = 2596, .filamentMeters = 1.5, .slicer = "Cura"};
    auto id = agent->UploadPrintFile(agent.dir.file("cube.gcode"), "cube.stl", meta);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, "pf-7");
    RecordedRequest req = svc.last("POST", "/api/agent/print-files");
    EXPECT_EQ(req.header("x-agent-key").value_or(""), "wk-1");
    EXPECT_TRUE(req.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
    std::map<std::string, RecordedRequest::Part> parts;
    for (const auto& p : req.parts) parts[p.name] = p;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(Json::parse(parts["meta"].content),
              Json::parse(R"({"printSeconds": 2596, "filamentMeters": 1.5, "slicer": "Cura"})"));
    EXPECT_EQ(parts["sourceName"].content, "cube.stl");
    EXPECT_EQ(parts["file"].fileName, "cube.gcode");
    EXPECT_EQ(parts["file"].contentType, "application/octet-stream");
    EXPECT_EQ(parts["file"].content, bytes);

    auto empty = agent->UploadPrintFile(agent.dir.file("cube.gcode"), "cube.stl", SliceMeta{});
    ASSERT_TRUE(empty);
    for (const auto& p : svc.last("POST", "/api/agent/print-files").parts)
        if (p.name == "meta") {
            EXPECT_EQ(p.content, "{}");
        }

    struct Case {
        Reply reply;
        std::string error;
    } refusals[] = {
        {Reply::json({{"ok", false}, {"error", "kota doldu"}}), "kota doldu"},
        {Reply::text("too large", 413), "upload failed (HTTP 413)"},
        {Reply::json({{"ok", true}, {"id", "x"}}, 201), "upload failed (HTTP 201)"},
        {Reply::json({{"ok", false}, {"error", "yetkisiz"}}, 401), "yetkisiz"},
    };
    for (const auto& c : refusals) {
        svc.once("POST", "/api/agent/print-files", c.reply);
        auto got = agent->UploadPrintFile(agent.dir.file("cube.gcode"), "cube.stl", meta);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.error);
    }
}

// A service that stops taking the file mid-upload ends the upload after one stall window with a
// text that says so, not after its 600 s.
TEST(UploadPrintFile, AnUploadThatStopsMovingEnds) {
    TestService svc;
    TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
    svc.stallUploadsAfter(64 * 1024);
    // Larger than what the kernel buffers on both ends, so the sender waits on the service.
    std::ofstream(agent.dir.file("big.gcode"), std::ios::binary) << std::string(32u << 20, 'g');
    setStallWindow(std::chrono::seconds(1));
    auto id = agent->UploadPrintFile(agent.dir.file("big.gcode"), "big.stl", SliceMeta{});
    setStallWindow(std::chrono::seconds(60));
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().message.starts_with("sunucu dosyayı almayı bıraktı (1s boyunca 4 KB'tan az aktarıldı): "))
        << id.error().message;
}

TEST(UploadPrintFile, AFileOfExactlyTheLimitIsSentWhole) {
    TestService svc;
    svc.keepPartsUpTo(1u << 20);  // the service counts and hashes the file part instead of keeping it
    TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
    // A sparse file of exactly 512 MiB with marks at its start, middle and end, so that a lost,
    // repeated or moved piece changes the digest.
    const std::string big = agent.dir.file("max.gcode");
    { std::ofstream(big) << "G28 ; start\n"; }
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kPrintFileMax)), 0);
    {
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(kPrintFileMax / 2 + 7));
        f << "M117 middle";
        f.seekp(static_cast<std::streamoff>(kPrintFileMax - 4));
        f << "end\n";
    }
    ASSERT_EQ(std::filesystem::file_size(big), kPrintFileMax);
    svc.on("POST", "/api/agent/print-files", Reply::json({{"ok", true}, {"id", "pf-max"}}));
    auto id = agent->UploadPrintFile(big, "max.stl", SliceMeta{});
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, "pf-max");
    std::map<std::string, RecordedRequest::Part> parts;
    for (const auto& p : svc.last("POST", "/api/agent/print-files").parts) parts[p.name] = p;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts["sourceName"].content, "max.stl");
    EXPECT_EQ(parts["file"].fileName, "max.gcode");
    EXPECT_EQ(parts["file"].size, kPrintFileMax);
    EXPECT_EQ(parts["file"].sha256, sha256OfFile(big));
}

TEST(UploadPrintFile, TheSizeDecidesBeforeAnythingIsReadOrSent) {
    TestService svc;
    TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
    // A sparse file one byte over the limit: refused by its size alone.
    const std::string big = agent.dir.file("big.gcode");
    { std::ofstream(big) << ""; }
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kPrintFileMax + 1)), 0);
    auto got = agent->UploadPrintFile(big, "big.stl", SliceMeta{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "dosya çok büyük");

    auto missing = agent->UploadPrintFile(agent.dir.file("none.gcode"), "none.stl", SliceMeta{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + agent.dir.file("none.gcode") + ": no such file or directory");
    EXPECT_EQ(svc.count("POST", "/api/agent/print-files"), 0u);
}

}  // namespace
