/*
 * Holds the fixed table of known fabrication programs and matches a display name, an executable
 * name or a path back to a row. buildCatalog turns the literal rows into catalogEntry values once,
 * behind softwareCatalog, and every lookup walks that vector in order. Display-name matching uses
 * RE2 patterns compiled on demand into one map that is shared through a weak pointer:
 * CatalogPatternScope objects keep it alive, and matchDisplayName uses the live map or compiles
 * one for that call. CanOpen and openableFor judge detected records by level and path.
 */
#include "software/software_catalog.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/pathtext.h"
#include "base/strings.h"

namespace kelvora {
namespace {

// One literal catalog row. Its exes must be lower case, since matchExeName compares them with a
// lowered name, and a row with no exes can be found only by its display name.
struct Row {
    const char* id;
    const char* name;
    const char* category;
    const char* level;
    const char* family;
    // Regex text without the case flag; compilePatterns adds "(?i)".
    const char* pattern;
    std::vector<std::string> exes;
};

// Called only through the static in softwareCatalog; the row order here is the order every lookup
// tries.
std::vector<catalogEntry> buildCatalog() {
    const Row rows[] = {
        {"bambu-studio", "Bambu Studio", "fdm", "slice", "bambu", "^bambu ?studio", {"bambu-studio.exe", "bambustudio.exe"}},
        {"orcaslicer", "OrcaSlicer", "fdm", "slice", "orca", "^orca ?slicer", {"orca-slicer.exe", "orcaslicer.exe"}},
        {"prusaslicer", "PrusaSlicer", "fdm", "slice", "prusa", "^prusa ?slicer", {"prusa-slicer.exe", "prusaslicer.exe"}},
        {"cura", "UltiMaker Cura", "fdm", "slice", "cura-try", "^(ulti ?maker )?cura\\b", {"ultimaker-cura.exe", "cura.exe"}},
        {"creality-print", "Creality Print", "fdm", "slice", "orca-try", "^creality ?print",
         {"crealityprint.exe", "creality print.exe"}},
        {"elegooslicer", "ElegooSlicer", "fdm", "slice", "orca-try", "^elegoo ?slicer",
         {"elegoo-slicer.exe", "elegooslicer.exe"}},
        {"anycubic-slicer-next", "Anycubic Slicer Next", "fdm", "slice", "orca-try", "^anycubic ?slicer",
         {"anycubicslicernext.exe", "anycubicslicer.exe"}},
        {"flashforge-orca", "Orca-Flashforge", "fdm", "slice", "orca-try", "^orca[- ]?flashforge", {"orca-flashforge.exe"}},
        {"flashprint", "FlashPrint", "fdm", "open", "", "^flashprint", {"flashprint.exe"}},
        {"snapmaker-orca", "Snapmaker Orca", "fdm", "slice", "orca-try", "^snapmaker ?orca",
         {"snapmaker-orca.exe", "snapmaker_orca.exe"}},
        {"snapmaker-luban", "Snapmaker Luban", "fdm", "open", "", "^snapmaker ?luban", {"snapmaker luban.exe", "luban.exe"}},
        {"qidi-studio", "QIDI Studio", "fdm", "slice", "orca-try", "^qidi ?studio", {"qidi-studio.exe", "qidistudio.exe"}},
        {"superslicer", "SuperSlicer", "fdm", "slice", "prusa", "^super ?slicer", {"superslicer.exe"}},
        {"simplify3d", "Simplify3D", "fdm", "open", "", "^simplify ?3d", {"simplify3d.exe"}},
        {"ideamaker", "ideaMaker", "fdm", "open", "", "^ideamaker", {"ideamaker.exe"}},
        {"ankermake-studio", "AnkerMake Studio", "fdm", "open", "", "^anker ?make ?studio",
         {"ankermake studio.exe", "ankermake_studio.exe"}},
        {"chitubox", "CHITUBOX", "resin", "open", "", "^chitubox", {"chitubox.exe", "chitubox basic.exe", "chitubox pro.exe"}},
        {"lychee", "Lychee Slicer", "resin", "open", "", "^lychee", {"lycheeslicer.exe", "lychee slicer.exe"}},
        {"voxeldance-tango", "VoxelDance Tango", "resin", "open", "", "^voxel ?dance ?tango", {"voxeldancetango.exe"}},
        {"photon-workshop", "Anycubic Photon Workshop", "resin", "open", "", "photon ?workshop",
         {"photonworkshop.exe", "anycubic photon workshop.exe"}},
        {"halot-box", "Creality Halot Box", "resin", "open", "", "halot ?box", {"halotbox.exe"}},
        {"preform", "Formlabs PreForm", "resin", "open", "", "^preform", {"preform.exe"}},
        {"lightburn", "LightBurn", "laser", "open", "", "^lightburn", {"lightburn.exe"}},
        {"rdworks", "RDWorks", "laser", "detect", "", "^rdworks", {"rdworksv8.exe", "rdworks.exe"}},
        {"lasergrbl", "LaserGRBL", "laser", "open", "", "^lasergrbl", {"lasergrbl.exe"}},
        {"xtool-creative-space", "xTool Creative Space", "laser", "open", "", "^xtool ?creative ?space|^xcs$",
         {"xtool creative space.exe", "xcs.exe"}},
        {"ezcad", "EZCAD", "laser", "detect", "", "^ezcad", {"ezcad2.exe", "ezcad3.exe", "ezcad.exe"}},
        {"trotec-ruby", "Trotec Ruby", "laser", "detect", "", "^trotec ruby|^ruby (laser|trotec)|^jobcontrol",
         {"jobcontrol.exe"}},
        {"epilog", "Epilog Dashboard", "laser", "detect", "", "^epilog", {"epilogdashboard.exe"}},
        {"mach3", "Mach3", "cnc", "detect", "", "^mach ?3", {"mach3.exe"}},
        {"mach4", "Mach4", "cnc", "detect", "", "^mach ?4", {"mach4gui.exe", "mach4.exe"}},
        {"uccnc", "UCCNC", "cnc", "detect", "", "^uccnc", {"uccnc.exe"}},
        {"cncjs", "CNCjs", "cnc", "detect", "", "^cncjs", {"cncjs.exe"}},
        {"ugs", "Universal Gcode Sender", "cnc", "detect", "", "universal ?g-?code ?sender|^ugs",
         {"ugsplatform64.exe", "ugsplatform.exe"}},
        {"candle", "Candle", "cnc", "detect", "", "^candle\\b", {}},
        {"gsender", "gSender", "cnc", "open", "", "^gsender", {"gsender.exe"}},
        {"carbide-motion", "Carbide Motion", "cnc", "detect", "", "^carbide ?motion",
         {"carbidemotion.exe", "carbide motion.exe"}},
        {"easel", "Easel Driver", "cnc", "detect", "", "^easel", {"easel driver.exe"}},
        {"fusion", "Autodesk Fusion", "cam", "detect", "", "^(autodesk )?fusion( 360)?$", {"fusion360.exe"}},
        {"vcarve", "Vectric VCarve / Aspire", "cam", "detect", "", "^(vectric )?(vcarve|aspire)",
         {"vcarve pro.exe", "aspire.exe", "vcarvepro.exe"}},
        {"carbide-create", "Carbide Create", "cam", "open", "", "^carbide ?create",
         {"carbidecreate.exe", "carbide create.exe"}},
        {"estlcam", "Estlcam", "cam", "detect", "", "^estlcam", {"estlcam.exe"}},
        {"solidcam", "SolidCAM", "cam", "detect", "", "^solidcam", {"solidcam.exe"}},
        {"mastercam", "Mastercam", "cam", "detect", "", "^mastercam", {"mastercam.exe"}},
        {"trutops", "TRUMPF TruTops", "sheet", "detect", "", "trutops", {"trutops.exe"}},
        {"bysoft", "Bystronic BySoft", "sheet", "detect", "", "^bysoft", {"bysoft.exe"}},
        {"vpss", "Amada VPSS", "sheet", "detect", "", "vpss|^amada", {"vpss.exe"}},
        {"cadman", "LVD CADMAN", "sheet", "detect", "", "cadman", {"cadman.exe"}},
        {"omax-intellimax", "OMAX Intelli-MAX", "waterjet", "detect", "", "intelli-?max", {}},
        {"flowxpert", "Flow FlowXpert", "waterjet", "detect", "", "flow ?xpert", {"flowxpert.exe"}},
        {"igems", "IGEMS", "waterjet", "detect", "", "^igems", {"igems.exe"}},
        {"exscan", "Shining 3D EXScan / EXStar", "scanner", "detect", "", "^ex ?(scan|star)", {"exscan.exe", "exstar.exe"}},
        {"revopoint-studio", "Revopoint Studio", "scanner", "detect", "", "^revo ?(point|scan)",
         {"revo scan.exe", "revopoint studio.exe"}},
        {"creality-scan", "Creality Scan", "scanner", "detect", "", "^creality ?scan", {"crealityscan.exe", "creality scan.exe"}},
        {"artec-studio", "Artec Studio", "scanner", "detect", "", "^artec ?studio", {"astudio.exe"}},
        {"vxelements", "Creaform VXelements", "scanner", "detect", "", "^vxelements", {"vxelements.exe"}},
        {"geomagic", "Geomagic", "scanner", "detect", "", "^geomagic", {"geomagic design x.exe"}},
        {"kicad", "KiCad", "pcb", "open", "", "^kicad", {"kicad.exe"}},
        {"altium", "Altium Designer", "pcb", "detect", "", "^altium", {}},
        {"easyeda", "EasyEDA", "pcb", "detect", "", "^easyeda", {"easyeda.exe", "easyeda-pro.exe"}},
        {"eagle", "Autodesk EAGLE", "pcb", "detect", "", "^(autodesk )?eagle\\b", {"eagle.exe"}},
        {"solidworks", "SOLIDWORKS", "cad", "open", "", "^solidworks( 20\\d\\d)?( x64 edition)?$", {"sldworks.exe"}},
        {"rhino", "Rhino", "cad", "open", "", "^rhino(ceros)? ?\\d", {"rhino.exe"}},
        {"blender", "Blender", "cad", "open", "", "^blender\\b", {"blender.exe"}},
        {"freecad", "FreeCAD", "cad", "open", "", "^freecad", {"freecad.exe"}},
        {"sketchup", "SketchUp", "cad", "open", "", "^sketchup", {"sketchup.exe"}},
        {"inventor", "Autodesk Inventor", "cad", "detect", "", "^autodesk inventor( professional)?( 20\\d\\d)?$",
         {"inventor.exe"}},
    };
    std::vector<catalogEntry> out;
    for (const auto& r : rows) {
        // The braces follow catalogEntry's field order, which differs from Row's: pattern and exes
        // come before level, LaunchExe starts empty and family comes last.
        catalogEntry e{r.id, r.name, r.category, r.pattern, r.exes, r.level, "", r.family};
        // Example: an "open" row with exes {"a.exe", "b.exe"} gets LaunchExe "a.exe". A "detect"
        // row, or a row with no exes, keeps it empty, and detectFromSources then never swaps in a
        // launch file for it.
        if (e.Level != "detect" && !e.ExeNames.empty()) e.LaunchExe = e.ExeNames.front();
        out.push_back(std::move(e));
    }
    return out;
}

using PatternMap = std::map<std::string, std::unique_ptr<RE2>, std::less<>>;

// Keyed by row ID. A pattern that RE2 rejects is dropped without a log (RE2::Quiet), so its row
// can never match a display name.
PatternMap compilePatterns() {
    PatternMap m;
    for (const auto& row : softwareCatalog()) {
        auto re = std::make_unique<RE2>("(?i)" + row.NamePattern, RE2::Quiet);
        if (re->ok()) m.emplace(row.ID, std::move(re));
    }
    return m;
}

// The patterns of the scans under way; they go with the last scope that holds them.
std::mutex patternsMu;
// Weak, so the cache itself never keeps the map alive; only scopes and matchDisplayName calls in
// progress do.
std::weak_ptr<const PatternMap> livePatterns;

// Under the mutex it either takes the live map or compiles a new one and records it, so callers
// that arrive together while none is live wait for one compile and then share it. The map is freed
// wherever its last shared_ptr is dropped, outside this lock.
std::shared_ptr<const PatternMap> sharedPatterns() {
    std::lock_guard<std::mutex> lock(patternsMu);
    auto held = livePatterns.lock();
    if (!held) {
        held = std::make_shared<const PatternMap>(compilePatterns());
        livePatterns = held;
    }
    return held;
}

}  // namespace

// A function-local static, built on the first call with thread-safe initialisation and kept for
// the life of the process, so the row pointers that the lookups return never dangle.
const std::vector<catalogEntry>& softwareCatalog() {
    static const std::vector<catalogEntry> catalog = buildCatalog();
    return catalog;
}

// A linear scan in catalog order, comparing ids exactly, with no trimming or case folding.
const catalogEntry* catalogByID(std::string_view id) {
    for (const auto& row : softwareCatalog())
        if (row.ID == id) return &row;
    return nullptr;
}

// Joining a live map costs only a reference count; the first scope taken while none is live pays
// for the compile.
CatalogPatternScope::CatalogPatternScope() : held_(sharedPatterns()) {}
// Dropping held_ frees the map when this is the last holder; held_ is typed as const void, but its
// shared_ptr still keeps the PatternMap deleter.
CatalogPatternScope::~CatalogPatternScope() = default;

// The answer is read under the mutex but can change as soon as the lock is released.
bool catalogPatternsCompiled() {
    std::lock_guard<std::mutex> lock(patternsMu);
    return !livePatterns.expired();
}

// "send" is accepted although no catalog row carries it; "detect" and any other text count as
// below open.
bool levelAtLeastOpen(std::string_view level) { return level == "open" || level == "slice" || level == "send"; }

// Example: an "open" record with an empty Path fails, so the file-opening paths skip programs
// detected without a resolved executable.
bool CanOpen(const DetectedSoftware& s) { return levelAtLeastOpen(s.Level) && !s.Path.empty(); }

std::vector<DetectedSoftware> openableFor(const std::vector<DetectedSoftware>& list) {
    std::vector<DetectedSoftware> out;
    for (const auto& s : list)
        if (CanOpen(s)) out.push_back(s);
    return out;
}

// The name is trimmed but not lower-cased, since each pattern carries "(?i)". Rows are tried in
// catalog order, not in the map's ID order, so the earlier row wins, and a row whose pattern
// failed to compile is skipped.
const catalogEntry* matchDisplayName(std::string_view name) {
    std::string n = trimSpace(name);
    if (n.empty()) return nullptr;
    // Outside a scope the patterns are made for this one call.
    const std::shared_ptr<const PatternMap> held = sharedPatterns();
    // held keeps the map alive until the loop ends, even if every scope ends in the meantime.
    const PatternMap& compiled = *held;
    for (const auto& row : softwareCatalog()) {
        auto it = compiled.find(row.ID);
        if (it == compiled.end()) continue;
        // PartialMatch searches anywhere in the name, so only a pattern anchored with ^ or $ is
        // tied to the name's start or end.
        if (RE2::PartialMatch(n, *it->second)) return &row;
    }
    return nullptr;
}

// The name is trimmed and lower-cased, then compared exactly with ExeNames, e.g. " Tool.EXE "
// matches a row that lists "tool.exe"; input that is only whitespace gives nullptr.
const catalogEntry* matchExeName(std::string_view name) {
    std::string n = asciiLower(trimSpace(name));
    if (n.empty()) return nullptr;
    for (const auto& row : softwareCatalog())
        for (const auto& exe : row.ExeNames)
            if (exe == n) return &row;
    return nullptr;
}

// Example: "/usr/local/bin/Tool" gives "tool.exe", while "/opt/tool.v2" stays "tool.v2" because
// any dot counts, and a path that does not start with "/" is only lowered. An empty base name
// stays empty.
std::string programKey(std::string_view path) {
    std::string name = asciiLower(baseNameAny(path));
    if (startsWith(path, "/") && !name.empty() && name.find('.') == std::string::npos) name += ".exe";
    return name;
}

const catalogEntry* matchProgramFile(std::string_view path) { return matchExeName(programKey(path)); }

}  // namespace kelvora
