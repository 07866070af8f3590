#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.h"

namespace kelvora {

// One known fabrication program; every column is fixed at build time.
struct catalogEntry {
    std::string ID;        // stable id: key of the compiled pattern, of "sliceProfiles" and of DetectedSoftware
    std::string Name;      // display name
    std::string Category;  // fdm, resin, laser, cnc, cam, sheet, waterjet, scanner, pcb, cad
    std::string NamePattern;            // matched against an uninstall entry's display name, case-blind
    std::vector<std::string> ExeNames;  // lower-case executable names that identify the program
    std::string Level;                  // "slice", "open" or "detect"
    std::string LaunchExe;              // started to open a file: ExeNames[0] of "slice" and "open" rows
    std::string SliceFamily;            // "bambu", "orca", "prusa", "cura-try", "orca-try" for "slice" rows
};

// The ordered catalog: where a name fits two rows, the first one wins.
const std::vector<catalogEntry>& softwareCatalog();
// The row whose ID equals id exactly; nullptr when there is none.
const catalogEntry* catalogByID(std::string_view id);

// "open", "slice" and "send".
bool levelAtLeastOpen(std::string_view level);
// The program can open files: its level allows it and its path is known.
bool CanOpen(const DetectedSoftware& s);
std::vector<DetectedSoftware> openableFor(const std::vector<DetectedSoftware>& list);

// The first row whose compiled pattern finds a match in the trimmed name; nullptr for none.
// Outside a CatalogPatternScope every call compiles the patterns anew.
const catalogEntry* matchDisplayName(std::string_view name);
// The first row listing the trimmed, lower-cased name among its ExeNames; nullptr for none.
const catalogEntry* matchExeName(std::string_view name);
// The name a program file is known by in the catalog: its lower-cased file name; for a file of
// this system (an absolute "/" path) without a "." in its name, name + ".exe", as programs here
// carry no extension ("/usr/bin/prusa-slicer" is "prusa-slicer.exe").
std::string programKey(std::string_view path);
// The row of a program file: matchExeName of its programKey.
const catalogEntry* matchProgramFile(std::string_view path);

// Holds the compiled display-name patterns for as long as it lives: a scan matches hundreds of
// names and compiles them once, and they are freed when the last scope ends, so an idle agent
// keeps neither the patterns nor the caches their matching built. Scopes may nest and may live
// on several threads at once.
class CatalogPatternScope {
public:
    CatalogPatternScope();
    ~CatalogPatternScope();
    CatalogPatternScope(const CatalogPatternScope&) = delete;
    CatalogPatternScope& operator=(const CatalogPatternScope&) = delete;

private:
    std::shared_ptr<const void> held_;
};
// Whether a scope holds the compiled patterns now.
bool catalogPatternsCompiled();

}  // namespace kelvora
