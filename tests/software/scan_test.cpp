/*
 * Checks how installed catalog programs are found and reported. Raw sources come from registry
 * uninstall and App Paths keys, desktop entries, program folder walks and package versions, all
 * fed through fakes or temporary trees. detectFromSources merges entries, paths and versions into
 * one record per catalog program, sorted by id, and softwareReportBody turns the records into the
 * JSON body. The Scan fixture swaps the agent's installedSources hook for a counting one, so
 * scanning, storing, reporting and the timed loop can be checked. The `sources` field and the
 * `scans` counter are shared with the agent's threads under `mu`.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/task.h"
#include "software/software_catalog.h"
#include "software/software_detect.h"
#include "software/software_scan.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace std::chrono_literals;

namespace {

// baseLower keeps only the last path component, splitting on either slash kind, and lowercases it,
// as the mixed "C:/mixed\\Dir/A.exe" case shows.
TEST(ScanPaths, TextFunctions) {
    EXPECT_EQ(baseLower("C:\\Program Files\\Bambu\\Bambu-Studio.EXE"), "bambu-studio.exe");
    EXPECT_EQ(baseLower("/usr/bin/FreeCAD"), "freecad");
    EXPECT_EQ(baseLower("C:/mixed\\Dir/A.exe"), "a.exe");
    struct Join {
        const char* folder;
        const char* want;
    } joins[] = {
        {"  \"C:\\Apps\\X\\\"  ", "C:\\Apps\\X\\a.exe"}, {"", ""}, {"\"\"", ""}, {" \\ ", ""},
        {"C:/x//", "C:/x\\a.exe"},                      {"D:\\P", "D:\\P\\a.exe"},
    };
    for (const auto& j : joins) EXPECT_EQ(joinWin(j.folder, "a.exe"), j.want) << j.folder;
    // iconPath drops surrounding quotes and one trailing ",index", trims spaces, and returns empty
    // unless the result names an .exe, in any case. Only the last comma counts, so
    // "C:\\a,b\\x.exe,0" keeps the comma in its folder name.
    struct Icon {
        const char* value;
        const char* want;
    } icons[] = {
        {"\"C:\\P\\a.exe\",0", "C:\\P\\a.exe"},
        {"C:\\P\\a.exe,1", "C:\\P\\a.exe"},
        {"  C:\\P\\A.EXE  ", "C:\\P\\A.EXE"},
        {"C:\\P\\a.ico", ""},
        {"C:\\P\\a.ico,0", ""},
        {"\"C:\\P\\a.exe", "\"C:\\P\\a.exe"},  // no closing quote: the whole text
        {",a.exe", ",a.exe"},                  // a comma at the start is no index
        {"C:\\a,b\\x.exe,0", "C:\\a,b\\x.exe"},
        {"", ""},
    };
    for (const auto& i : icons) EXPECT_EQ(iconPath(i.value), i.want) << i.value;
}

// Stands in for the file system as a fixed set of existing paths. The returned function captures
// `this`, so the FakeFiles must outlive every call made through it.
struct FakeFiles {
    std::set<std::string> files;
    ExistsFn fn() const {
        return [this](const std::string& p) { return files.count(p) > 0; };
    }
};

// Checks the order resolveExe tries. A DisplayIcon naming the program's own executable is taken as
// is, even though C:\Elsewhere is not in the fake set. An icon naming another file, such as
// uninst.exe or an .ico, falls back to the unquoted InstallLocation joined with the catalog's
// executable name, kept only when that file exists. C:\Other holds nothing, so the result is
// empty.
TEST(Detect, ResolveExe) {
    const catalogEntry& bambu = *catalogByID("bambu-studio");
    FakeFiles fs{{"C:\\BS\\bambustudio.exe"}};
    struct Case {
        InstalledEntry e;
        const char* want;
    } cases[] = {
        {{.InstallLocation = "C:\\BS", .DisplayIcon = "\"C:\\Elsewhere\\bambu-studio.exe\",0"},
         "C:\\Elsewhere\\bambu-studio.exe"},
        {{.InstallLocation = "C:\\BS", .DisplayIcon = "C:\\BS\\uninst.exe"}, "C:\\BS\\bambustudio.exe"},
        {{.InstallLocation = "\"C:\\BS\\\"", .DisplayIcon = "C:\\BS\\icon.ico"}, "C:\\BS\\bambustudio.exe"},
        {{.InstallLocation = "C:\\Other"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveExe(c.e, fs.fn(), bambu), c.want) << c.e.DisplayIcon;
}

// Bambu Studio is found only through a path, Cura through two uninstall entries, and OrcaSlicer
// through an entry and a path. The non-catalog entry and notepad.exe add nothing, which leaves
// three records.
TEST(Detect, MergesSourcesIntoOneRecordPerProgram) {
    FakeFiles fs{{"C:\\BS\\bambustudio.exe", "C:\\BS\\bambu-studio.exe", "C:\\Orca\\orcaslicer.exe",
                  "/opt/bambu/bambu-studio", "/usr/bin/prusa-slicer"}};
    // Forty-five sevens between spaces: trimming leaves 45 characters, and the cut to 40 is what
    // the Cura version check expects.
    std::string longVersion = "  " + std::string(45, '7') + "  ";
    std::vector<InstalledEntry> entries = {
        {"UltiMaker Cura 5.7", longVersion, "", ""},
        {"UltiMaker Cura", " 5.8 ", "C:\\Cura", "C:\\Cura\\cura.exe"},
        {"OrcaSlicer", "", "C:\\Orca", ""},
        {"Not a catalog program", "1", "", ""},
    };
    std::vector<std::string> paths = {"C:\\BS\\bambustudio.exe", "C:\\Orca\\orcaslicer.exe", "C:\\Else\\cura.exe",
                                      "C:\\X\\notepad.exe"};
    auto got = detectFromSources(entries, paths, fs.fn());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ID, "bambu-studio");  // sorted by id
    EXPECT_EQ(got[0].Path, "C:\\BS\\bambu-studio.exe");  // its launch executable lies beside the one found
    EXPECT_EQ(got[0].Version, "");                       // found by executable only
    EXPECT_EQ(got[0].Name, "Bambu Studio");
    EXPECT_EQ(got[0].Level, "slice");
    EXPECT_EQ(got[1].ID, "cura");
    EXPECT_EQ(got[1].Version, std::string(40, '7'));  // the first entry's, trimmed and cut
    // The later-listed path C:\Else\cura.exe does not replace the path the entries already gave.
    EXPECT_EQ(got[1].Path, "C:\\Cura\\cura.exe");      // the second entry filled the empty path
    EXPECT_EQ(got[1].Category, "fdm");
    EXPECT_EQ(got[2].ID, "orcaslicer");
    EXPECT_EQ(got[2].Path, "C:\\Orca\\orcaslicer.exe");  // orca-slicer.exe is not beside it

    // A second entry fills an empty version exactly as read.
    auto filled = detectFromSources({{"Blender", "", "", ""}, {"Blender 4.1", " 4.1 ", "", ""}}, {}, fs.fn());
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_EQ(filled[0].Version, " 4.1 ");
    // Neither Blender entry has a location or icon and no paths were passed, so the record has no
    // path.
    EXPECT_EQ(filled[0].Path, "");

    // Program files of this system, and the launch name beside them without ".exe".
    auto here = detectFromSources({}, {"/opt/bambu/bambustudio", "/usr/bin/prusa-slicer", "/opt/none/orcaslicer"},
                                  fs.fn());
    ASSERT_EQ(here.size(), 3u);
    EXPECT_EQ(here[0].Path, "/opt/bambu/bambu-studio");
    EXPECT_EQ(here[1].Path, "/opt/none/orcaslicer");
    EXPECT_EQ(here[2].Path, "/usr/bin/prusa-slicer");

    auto none = detectFromSources({}, {}, fs.fn());
    EXPECT_TRUE(none.empty());
    // The report body is one "items" array, each item holding id, name, category, level, version
    // and path. An empty result still sends the array.
    EXPECT_EQ(softwareReportBody(none), Json::parse(R"({"items":[]})"));
    EXPECT_EQ(softwareReportBody(filled), Json::parse(R"({"items":[{"id":"blender","name":"Blender","category":"cad",
        "level":"open","version":" 4.1 ","path":""}]})"));
}

// readUninstall looks only at direct subkeys of the given key. Here just Bambu Studio and KiCad
// yield entries: 7-Zip, the locked key and the nested FreeCAD key under KiCad give none. A missing
// InstallLocation value reads as empty.
TEST(Registry, UninstallEntriesAndAppPaths) {
    FakeRegistryView reg;
    const std::string u = kUninstallKey;
    reg.addKey(RegistryRoot::LocalMachine, u);
    reg.addKey(RegistryRoot::LocalMachine, u + "\\{B}",
               {{"DisplayName", "Bambu Studio"}, {"DisplayVersion", "01.09"}, {"DisplayIcon", "C:\\BS\\bambu-studio.exe"}});
    reg.addKey(RegistryRoot::LocalMachine, u + "\\Other", {{"DisplayName", "7-Zip"}});
    reg.lockKey(RegistryRoot::LocalMachine, u + "\\Locked");
    reg.addKey(RegistryRoot::LocalMachine, u + "\\KiCad", {{"DisplayName", "KiCad 8.0"}, {"InstallLocation", "C:\\K"}});
    reg.addKey(RegistryRoot::LocalMachine, u + "\\KiCad\\Deeper", {{"DisplayName", "FreeCAD"}});
    auto entries = readUninstall(reg, RegistryRoot::LocalMachine, u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].DisplayName, "Bambu Studio");
    EXPECT_EQ(entries[0].DisplayVersion, "01.09");
    EXPECT_EQ(entries[0].InstallLocation, "");
    EXPECT_EQ(entries[1].InstallLocation, "C:\\K");
    EXPECT_TRUE(readUninstall(reg, RegistryRoot::CurrentUser, u).empty());

    const std::string a = kAppPathsKey;
    reg.addKey(RegistryRoot::CurrentUser, a);
    // App Paths subkeys are read through their default value, trimmed and unquoted.
    // PrusaSlicer.exe and prusa-slicer.exe differ in case and both point at the same existing
    // file, so the path appears twice. notepad and the missing cura target are dropped, and
    // blender has only a "Path" value, no default.
    reg.addKey(RegistryRoot::CurrentUser, a + "\\PrusaSlicer.exe", {{"", "  \"C:\\P\\prusa-slicer.exe\"  "}});
    reg.addKey(RegistryRoot::CurrentUser, a + "\\prusa-slicer.exe", {{"", "C:\\P\\prusa-slicer.exe"}});
    reg.addKey(RegistryRoot::CurrentUser, a + "\\notepad.exe", {{"", "C:\\W\\notepad.exe"}});
    reg.addKey(RegistryRoot::CurrentUser, a + "\\cura.exe", {{"", "C:\\Gone\\cura.exe"}});
    reg.addKey(RegistryRoot::CurrentUser, a + "\\blender.exe", {{"Path", "C:\\B"}});
    FakeFiles fs{{"C:\\P\\prusa-slicer.exe", "C:\\W\\notepad.exe"}};
    auto paths = readAppPaths(reg, RegistryRoot::CurrentUser, fs.fn());
    EXPECT_EQ(paths, (std::vector<std::string>{"C:\\P\\prusa-slicer.exe", "C:\\P\\prusa-slicer.exe"}));
    EXPECT_TRUE(readAppPaths(reg, RegistryRoot::LocalMachine, fs.fn()).empty());
    // The real registry view offers no subkeys on this system, so the returned value tests false.
    EXPECT_FALSE(systemRegistry().subkeys(RegistryRoot::LocalMachine, u));  // none on this system

    // Both views of both roots, in order; the registered paths before the folder finds.
    reg.addKey(RegistryRoot::CurrentUser, kUninstallKeyWow);
    reg.addKey(RegistryRoot::CurrentUser, std::string(kUninstallKeyWow) + "\\L", {{"DisplayName", "LightBurn"}});
    ScanPlaces places;
    places.registry = &reg;
    auto all = listInstalledSources(places);
    ASSERT_EQ(all.entries.size(), 3u);
    EXPECT_EQ(all.entries[2].DisplayName, "LightBurn");
    EXPECT_TRUE(all.paths.empty());  // "C:\P\..." does not exist on this system
}

// Builds files and folders inside a temporary directory, creating parent folders first. Files are
// small shell scripts, mode 0755 unless exec is false, in which case the mode is 0644. Both
// helpers return the full path.
class Tree {
public:
    std::string file(const std::string& rel, bool exec = true) {
        std::string p = dir.file(rel);
        (void)makeDirs(std::filesystem::path(p).parent_path().string());
        (void)writeFileAtomic(p, "#!/bin/sh\n", exec ? 0755 : 0644);
        return p;
    }
    std::string folder(const std::string& rel) {
        (void)makeDirs(dir.file(rel));
        return dir.file(rel);
    }
    TempDir dir;
};

// The expected order is root by root, then by name within a root. The kicad file three levels down
// is found, while the blender file at depth four, readme.txt, and freecad behind the linked folder
// are not. The bin/cura link to a file is reported under its own path, ahead of prusa-slicer by
// name.
TEST(ProgramFolders, DepthLinksOrderAndBudget) {
    Tree t;
    std::string shallow = t.file("opt/Bambu Studio/bin/bambu-studio");
    std::string deep3 = t.file("opt/a/b/c/kicad");
    t.file("opt/a/b/c/d/blender");  // four levels below the root
    t.file("opt/a/b/c/readme.txt");
    std::string inBin = t.file("bin/prusa-slicer");
    std::string linked = t.dir.file("bin/cura");
    ASSERT_EQ(::symlink(inBin.c_str(), linked.c_str()), 0);  // a link to a file counts
    std::string away = t.file("away/freecad");
    ASSERT_EQ(::symlink(t.dir.file("away").c_str(), t.dir.file("opt/linked").c_str()), 0);  // not followed
    (void)away;

    auto found = scanProgramDirs({t.dir.file("opt"), t.dir.file("bin")});
    EXPECT_EQ(found, (std::vector<std::string>{shallow, deep3, linked, inBin}));

    // The budget counts entries looked at across roots; the entry that empties it is not looked at.
    // Under opt: "Bambu Studio", "bin", "bambu-studio" come first in name order ("B" < "a").
    EXPECT_EQ(scanProgramDirs({t.dir.file("opt")}, 3), std::vector<std::string>{});
    EXPECT_EQ(scanProgramDirs({t.dir.file("opt")}, 4), std::vector<std::string>{shallow});
    // A zero budget yields nothing, even when the first root does not exist.
    EXPECT_TRUE(scanProgramDirs({t.dir.file("missing"), t.dir.file("bin")}, 0).empty());

    // Fake environment lookup: only the three names shown have values, and every other variable
    // reads as empty.
    auto env = [&](const char* name) -> std::string {
        std::string n = name;
        if (n == "ProgramFiles") return "C:\\Program Files";
        if (n == "ProgramW6432") return "c:\\program files";
        if (n == "LOCALAPPDATA") return "C:\\Users\\u\\AppData\\Local";
        return "";
    };
    // Roots come from ProgramFiles, then LOCALAPPDATA with "\\Programs" appended, then the given
    // folders. ProgramW6432 and "/OPT" differ only in case from earlier roots and are dropped.
    EXPECT_EQ(programDirRoots(env, {"/opt", "/usr/bin", "/OPT"}),
              (std::vector<std::string>{"C:\\Program Files", "C:\\Users\\u\\AppData\\Local\\Programs", "/opt",
                                        "/usr/bin"}));
}

// Only the [Desktop Entry] section counts, so the [Other] and action sections are ignored. The
// unlocalised Name is trimmed, and Exec gives its first word, unquoted when quoted. A Link type or
// Hidden=true gives an empty entry, a trailing "\r" is trimmed, and an unterminated quote keeps
// the name but leaves no program.
TEST(DesktopEntries, NamesAndPrograms) {
    struct Case {
        const char* text;
        const char* name;
        const char* program;
    } cases[] = {
        {"[Desktop Entry]\nName=PrusaSlicer\nName[de]=X\nExec=prusa-slicer %F\nType=Application\n", "PrusaSlicer",
         "prusa-slicer"},
        {"[Desktop Entry]\nType=Application\nName=FreeCAD\nExec=\"/opt/Free CAD/bin/FreeCAD\" - --single-instance %F\n",
         "FreeCAD", "/opt/Free CAD/bin/FreeCAD"},
        {"[Desktop Entry]\nType=Link\nName=Blender\nURL=x\n", "", ""},
        {"[Desktop Entry]\nType=Application\nName=Blender\nExec=blender\nHidden=true\n", "", ""},
        {"# c\n[Other]\nName=KiCad\n[Desktop Entry]\nName = KiCad \nExec= kicad\r\nType=Application\n"
         "[Desktop Action New]\nName=New\nExec=other\n",
         "KiCad", "kicad"},
        {"[Desktop Entry]\nType=Application\nName=Bad\nExec=\"unterminated\n", "Bad", ""},
    };
    for (const auto& c : cases) {
        DesktopEntry e = parseDesktopEntry(c.text);
        EXPECT_EQ(e.name, c.name) << c.text;
        EXPECT_EQ(e.program, c.program) << c.text;
    }

    Tree t;
    std::string bin = t.folder("bin");
    std::string prusa = t.file("bin/prusa-slicer");
    t.file("apps/PrusaSlicer.desktop", false);
    (void)writeFileAtomic(t.dir.file("apps/PrusaSlicer.desktop"),
                          "[Desktop Entry]\nName=PrusaSlicer\nExec=prusa-slicer %F\nType=Application\n");
    (void)writeFileAtomic(t.dir.file("apps/PrusaGcodeviewer.desktop"),
                          "[Desktop Entry]\nName=Prusa G-code viewer\nExec=prusa-gcodeviewer %F\nType=Application\n");
    (void)makeDirs(t.dir.file("apps/kde"));
    (void)writeFileAtomic(t.dir.file("apps/kde/orca.desktop"),
                          "[Desktop Entry]\nName=OrcaSlicer\nExec=flatpak run io.github.softfever.OrcaSlicer\n"
                          "Type=Application\n");
    // Entry folders are searched including subfolders, so kde/orca.desktop is read, and missing
    // folders are skipped. The G-code viewer is not a catalog program. Only prusa-slicer resolves
    // to a file in the search folders; OrcaSlicer's Exec starts flatpak, which is not there.
    auto got = readDesktopEntries({t.dir.file("apps"), t.dir.file("nothing")}, {t.dir.file("missing"), bin});
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(got.entries[0].DisplayName, "PrusaSlicer");
    EXPECT_EQ(got.entries[1].DisplayName, "OrcaSlicer");
    EXPECT_EQ(got.paths, std::vector<std::string>{prusa});

    // Through the merge: the program's record carries its path; the one started through another
    // program is listed without one.
    auto list = detectFromSources(got.entries, got.paths, programFileExists);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, "orcaslicer");
    EXPECT_EQ(list[0].Path, "");
    EXPECT_EQ(list[1].ID, "prusaslicer");
    EXPECT_EQ(list[1].Path, prusa);
}

// This computer as it is: Debian's PrusaSlicer, when installed, is found with its desktop entry.
TEST(ProgramScanHere, FindsDebianPrograms) {
    if (!programFileExists("/usr/bin/prusa-slicer")) GTEST_SKIP() << "prusa-slicer is not installed";
    auto sources = listInstalledSources(programScanPlaces());
    // The fourth argument passes the package versions gathered with the sources.
    auto list = detectFromSources(sources.entries, sources.paths, programFileExists, sources.versions);
    bool found = false;
    for (const auto& d : list)
        if (d.ID == "prusaslicer") {
            found = true;
            EXPECT_EQ(d.Path, "/usr/bin/prusa-slicer");
            EXPECT_TRUE(CanOpen(d));
            // Debian's package knows its version.
            if (fileExists("/var/lib/dpkg/info/prusa-slicer.list")) {
                EXPECT_FALSE(d.Version.empty());
            }
        }
    EXPECT_TRUE(found);
}

// PrusaSlicer is found only by its file and desktop entry, so it takes the package version,
// trimmed. KiCad is found both by its file under opt and by an uninstall entry, and the entry's
// 8.0.1 is kept over the package's 7.0.1-1.
TEST(ProgramScan, AProgramFoundByItsFileTakesItsPackagesVersion) {
    Tree t;
    const std::string bin = t.folder("bin");
    const std::string prusa = t.file("bin/prusa-slicer");
    const std::string kicad = t.file("opt/kicad/bin/kicad");
    (void)makeDirs(t.dir.file("apps"));
    (void)writeFileAtomic(t.dir.file("apps/PrusaSlicer.desktop"),
                          "[Desktop Entry]\nName=PrusaSlicer\nExec=prusa-slicer %F\nType=Application\n");
    FakeRegistryView reg;
    reg.addKey(RegistryRoot::LocalMachine, kUninstallKey);
    reg.addKey(RegistryRoot::LocalMachine, std::string(kUninstallKey) + "\\KiCad",
               {{"DisplayName", "KiCad 8.0"}, {"DisplayVersion", "8.0.1"}});
    reg.setPackageVersion(prusa, " 2.5.0+dfsg-4 ");
    reg.setPackageVersion(kicad, "7.0.1-1");
    ScanPlaces places;
    places.registry = &reg;
    places.desktopEntryDirs = {t.dir.file("apps")};
    places.programSearchDirs = {bin};
    places.programRoots = {t.dir.file("opt")};
    auto sources = listInstalledSources(places);
    auto list = detectFromSources(sources.entries, sources.paths, programFileExists, sources.versions);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, "kicad");
    EXPECT_EQ(list[0].Path, kicad);
    EXPECT_EQ(list[0].Version, "8.0.1") << "the uninstall entry's version stands";
    EXPECT_EQ(list[1].ID, "prusaslicer");
    EXPECT_EQ(list[1].Path, prusa);
    EXPECT_EQ(list[1].Version, "2.5.0+dfsg-4");
}

// SetUp replaces the agent's source reader with one that counts calls and returns a copy of
// `sources`. Both the count and the copy are taken under `mu`, because the software loop calls the
// reader from its own thread. The default sources are one KiCad uninstall entry with no paths.
class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        agent->installedSources = [this] {
            std::lock_guard<std::mutex> l(mu);
            ++scans;
            return sources;
        };
    }
    // Setting a device token under the agent's lock is what makes it paired; a workspace key alone
    // does not.
    void pair() {
        std::lock_guard<std::mutex> l(agent->mu);
        agent->token = "dt_scan";
    }
    int scanCount() {
        std::lock_guard<std::mutex> l(mu);
        return scans;
    }
    TestService svc;
    TestAgent agent{svc.origin()};
    std::mutex mu;
    InstalledSources sources{{{"KiCad 8.0", "8.0.1", "", ""}}, {}};
    int scans = 0;
};

// Before pairing, a scan stores its list and logs the count but posts nothing. After pairing, the
// same list is posted with the token as a Bearer header.
TEST_F(Scan, StoresLogsAndReportsWhenPaired) {
    auto list = agent->ScanSoftware();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(agent->SoftwareList().size(), 1u);
    EXPECT_EQ(svc.count("POST", "/api/agent/software"), 0u);  // a key alone is not a pairing
    EXPECT_TRUE(contains(agent.runLog(), "program taraması: 1 katalog programı bulundu")) << agent.runLog();

    pair();
    agent->ScanSoftware();
    ASSERT_EQ(svc.count("POST", "/api/agent/software"), 1u);
    auto req = svc.last("POST", "/api/agent/software");
    EXPECT_EQ(req.json(), Json::parse(R"({"items":[{"id":"kicad","name":"KiCad","category":"pcb","level":"open",
        "version":"8.0.1","path":""}]})"));
    EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer dt_scan");

    // Nothing found: an empty list is stored and reported; a refused report is logged only.
    sources = {};
    // The service now answers with HTTP 500. The scan still returns and stores its empty list, and
    // the failure only appears in the log.
    svc.on("POST", "/api/agent/software", Reply::json({{"ok", false}}, 500));
    EXPECT_TRUE(agent->ScanSoftware().empty());
    EXPECT_TRUE(agent->SoftwareList().empty());
    EXPECT_EQ(svc.last("POST", "/api/agent/software").json(), Json::parse(R"({"items":[]})"));
    EXPECT_TRUE(contains(agent.runLog(), "program bildirimi: HTTP 500")) << agent.runLog();
    EXPECT_TRUE(contains(agent.runLog(), "program taraması: 0 katalog programı bulundu"));

    // The copy is the caller's own.
    sources = {{{"Blender", "", "", ""}}, {}};
    agent->ScanSoftware();
    auto copy = agent->SoftwareList();
    copy[0].Path = "/changed";
    EXPECT_EQ(agent->SoftwareList()[0].Path, "");
}

// The hook is wrapped so it can see, from inside a scan, whether patterns are compiled and which
// thread runs it.
TEST_F(Scan, GivesBackWhatItUsedOnceItEnds) {
    // The compiled patterns live only while a scan runs, and the scan runs on a thread that ends
    // with it; matching outside a scan still works and keeps nothing either.
    EXPECT_FALSE(catalogPatternsCompiled());
    bool compiledDuring = false;
    std::thread::id scannedOn;
    // Keeps the fixture's counting reader so the wrapper still returns the fixture's sources.
    auto plain = agent->installedSources;
    agent->installedSources = [&] {
        compiledDuring = catalogPatternsCompiled();
        scannedOn = std::this_thread::get_id();
        return plain();
    };
    auto list = agent->ScanSoftware();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, "kicad");
    EXPECT_TRUE(compiledDuring);
    EXPECT_NE(scannedOn, std::this_thread::get_id());
    EXPECT_FALSE(catalogPatternsCompiled()) << "the scan's patterns outlived it";
    ASSERT_NE(matchDisplayName("KiCad 8.0"), nullptr);
    EXPECT_FALSE(catalogPatternsCompiled());

    // Without a thread to spare the scan runs on the caller's, with the same result.
    setThreadStartsFail(true);
    auto inline_ = agent->ScanSoftware();
    setThreadStartsFail(false);
    EXPECT_EQ(scannedOn, std::this_thread::get_id());
    ASSERT_EQ(inline_.size(), 1u);
    EXPECT_EQ(inline_[0].ID, "kicad");
    EXPECT_FALSE(catalogPatternsCompiled());

    // A scan that fails keeps the stored list and fails its caller, as when it ran on the caller's thread.
    agent->installedSources = []() -> InstalledSources { throw std::runtime_error("registry gone"); };
    EXPECT_THROW(agent->ScanSoftware(), std::runtime_error);
    EXPECT_EQ(agent->SoftwareList().size(), 1u);
    EXPECT_FALSE(catalogPatternsCompiled());
}

// Each waitSleepers(1) makes sure the loop is asleep on the manual clock before the scan count is
// read. Without it the count could be read before the loop had acted on the last advance. Here 19
// s gives no scan, the 20th second gives the first, and 23 h 59 min more gives none until the last
// minute completes the day.
TEST_F(Scan, LoopScansAfterTwentySecondsThenDaily) {
    ManualClock clock;
    agent->clock = &clock;
    Wakeup stop;
    std::thread loop([&] { agent->softwareLoopUntil(stop); });
    ASSERT_TRUE(clock.waitSleepers(1));
    clock.advance(19s);
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_EQ(scanCount(), 0);
    clock.advance(1s);
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_EQ(scanCount(), 1);
    clock.advance(23h + 59min);
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_EQ(scanCount(), 1);
    clock.advance(1min);
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_EQ(scanCount(), 2);
    // Raising stop wakes the sleeping loop and ends it without another scan, so the count stays at
    // two after the join.
    stop.raise();
    loop.join();
    EXPECT_EQ(scanCount(), 2);
}

}  // namespace
