/*
 * Carries out an "open" command from the service: the payload names a file and maybe a program,
 * the file is downloaded and written under a safe name into the downloads folder, and it is then
 * handed to a detected program chosen by extension or, failing that, to the system's default
 * opener. preferredCategories maps an extension to ordered categories, chooseProgramFor picks from
 * the detected list by those categories, and launchWithFile starts the program without waiting for
 * it. The choice reads the list through SoftwareList, so it depends on the last scan.
 */
#include "software/open_command.h"

#include <algorithm>
#include <filesystem>

#include "app/core.h"
#include "base/fileutil.h"
#include "base/format.h"
#include "base/pathtext.h"
#include "base/safename.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "service/app_api.h"
#include "service/commands.h"
#include "service/commands_dispatch.h"
#include "software/software_catalog.h"
#include "software/software_detect.h"

namespace kelvora {

namespace {
// Returned both when no detected program has the given id and can open files, and when the chosen
// program file is no longer on the disk.
const char* const kNoProgram = "program bulunamadı ya da dosya açmayı desteklemiyor";
}

// Compares the lowered extension with each group's list in table order, e.g. "Part.STL" gives
// ".stl" and so fdm, resin, cad. The groups and the empty fallback are function statics, so the
// returned reference stays valid after the call.
const std::vector<std::string>& preferredCategories(std::string_view fileName) {
    struct Group {
        std::vector<std::string> exts;
        std::vector<std::string> categories;
    };
    static const Group groups[] = {
        {{".gcode", ".gco", ".bgcode"}, {"fdm", "cnc", "laser"}},
        {{".stl", ".3mf", ".amf", ".obj"}, {"fdm", "resin", "cad"}},
        {{".step", ".stp", ".iges", ".igs", ".f3d"}, {"cad", "cam", "fdm"}},
        {{".dxf", ".svg", ".ai", ".lbrn", ".lbrn2"}, {"laser", "cam", "cad"}},
        {{".nc", ".ngc", ".tap", ".cnc"}, {"cnc", "cam"}},
        {{".ctb", ".goo", ".lys", ".pwmx", ".form", ".chitubox"}, {"resin"}},
        {{".gbr", ".zip", ".kicad_pcb"}, {"pcb"}},
    };
    static const std::vector<std::string> none;
    std::string ext = extLower(fileName);
    for (const auto& g : groups)
        for (const auto& e : g.exts)
            if (e == ext) return g.categories;
    return none;
}

// Example: for "a.gcode" (fdm, cnc, laser) and an id naming an openable cad program, the id fails
// the category test, so the first openable fdm program in the list is taken, and cnc gets a turn
// only if there is none. The result points into list, so list must outlive its use.
const DetectedSoftware* chooseProgramFor(std::string_view id, std::string_view fileName,
                                         const std::vector<DetectedSoftware>& list) {
    const auto& categories = preferredCategories(fileName);
    auto listed = [&](const std::string& c) {
        return std::find(categories.begin(), categories.end(), c) != categories.end();
    };
    if (!id.empty()) {
        for (const auto& s : list)
            if (s.ID == id && CanOpen(s) && listed(s.Category)) return &s;
    }
    for (const auto& c : categories)
        for (const auto& s : list)
            if (s.Category == c && CanOpen(s)) return &s;
    return nullptr;
}

Status launchWithFile(const std::string& program, const std::string& file) {
    if (!programFileExists(program)) return fail(kNoProgram);
    std::vector<std::string> args;
    if (!file.empty()) {
        // Only the base name goes into the message, not the full path.
        if (!programFileExists(file)) return fail(strf("dosya bulunamadı: %s", std::string(baseNameAny(file))));
        // Absolute, so a name that starts with "-" is never read as an option.
        std::error_code ec;
        std::string abs = std::filesystem::absolute(file, ec).string();
        args.push_back(ec ? file : abs);
    }
    auto started = programStarter().startIn(program, args, std::string(dirNameAny(program)));
    if (!started) {
        // The system's refusal code is what the user can look up; the reason stays as the cause.
        if (auto code = startRefusalCode(started.error()))
            return fail(Error(strf("program başlatılamadı (kod %d)", *code), started.error()));
        return fail(errorf("program başlatılamadı: %w", started.error()));
    }
    return {};
}

Status DesktopApp::OpenInProgram(const std::string& id, const std::string& file) {
    for (const auto& s : SoftwareList())
        if (s.ID == id && CanOpen(s)) return launchWithFile(s.Path, file);
    return fail(kNoProgram);
}

// Only fileName from the payload is passed on to the download; the three unnamed strings are not
// used.
Result<std::string> DesktopApp::runOpenCommand(const std::string& id, const std::string&, const std::string&,
                                               const std::string&, const std::string& payload) {
    auto p = decodeJson<openPayload>(payload);
    if (!p) return fail("komut verisi geçersiz");
    commandPayload forDownload;
    forDownload.fileName = p->fileName;
    auto file = downloadCommandFile(id, forDownload);
    if (!file) return fail(file.error());
    const std::string dir = downloadsDir(*this);
    if (auto made = makeDirs(dir, 0755); !made) return fail(made.error());
    // Everything after this point judges the file by the name it is stored under: the cut to a
    // safe name can drop an ending ("….py.stl" is stored as "….py"), and the program that opens
    // the file sees only what lies on the disk.
    const std::string storedName = safeFileName(p->fileName);
    const std::string stored = joinPath(dir, storedName);
    // Checks in dir that there is room for the downloaded bytes before anything is written.
    if (auto room = roomFor(dir, file->bytes.size()); !room) return fail(room.error());
    if (auto written = writeFileAtomic(stored, file->bytes, 0644); !written) return fail(written.error());
    const std::string shown(baseNameAny(stored));

    auto list = SoftwareList();
    // OpenInProgram looks the id up again in a fresh SoftwareList, so a program that has left the
    // list between the two reads ends in the no-program error.
    if (const DetectedSoftware* program = chooseProgramFor(p->programId, storedName, list)) {
        if (auto opened = OpenInProgram(program->ID, stored); !opened) return fail(opened.error());
        return program->Name + " ile açıldı: " + shown;
    }
    // Reported as done only when a program was started: a workshop relies on the file being up.
    if (Status opened = openFile(stored); !opened) {
        logf("dosya açılamadı (%s): %v", shown, opened.error());
        // The file stays on disk; the error keeps the opener's failure as its cause and names only
        // the stored base name.
        return fail(Error("dosya indirildi ama açacak program başlatılamadı: " + shown, opened.error()));
    }
    return "varsayılan programla açıldı: " + shown;
}

}  // namespace kelvora
