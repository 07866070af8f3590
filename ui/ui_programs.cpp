// The Programs page: the programs detected on this computer, opening a local file in one of them,
// the slicing profiles of a slicer, slicing a model and uploading the result, and the open-file
// dialogs of the page.
#include <QFileDialog>
#include <cstdint>

#include "app/core.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/log.h"
#include "slicing/cost_estimate.h"
#include "slicing/slice_run.h"
#include "software/software_catalog.h"
#include "ui/ui.h"
#include "ui/ui_actions.h"
#include "ui/ui_pages.h"

namespace kelvora {

std::vector<DetectedSoftware> shownPrograms;

std::string categoryTr(const std::string& category) {
    if (category.empty()) return category;
    const std::string key = "cat." + category;
    return lookupMessage(key) ? T(key) : category;
}

std::string levelTr(const std::string& level) {
    if (level == "open") return T("lv.open");
    if (level == "send") return T("lv.send");
    if (level == "slice") return T("lv.slice");
    return T("lv.detect");
}

void showPrograms(std::vector<DetectedSoftware> list) {
    std::vector<rowEntry> rows;
    for (const auto& p : list) rows.push_back({{p.Name, categoryTr(p.Category), p.Version, levelTr(p.Level), p.Path}});
    if (programsView.model) programsView.model->SetRows(std::move(rows));
    programsView.setInfo(Tn("pr.found", list.size()));
    shownPrograms = std::move(list);
}

void rescanPrograms() {
    if (!startBusy("pr.rescan")) return;
    bool started = loadAsync<std::vector<DetectedSoftware>>(
        &programsView, [] { return Result<std::vector<DetectedSoftware>>(desktopApp->ScanSoftware()); },
        [](std::vector<DetectedSoftware> list) {
            endBusy("pr.rescan");
            showPrograms(std::move(list));
        });
    if (!started) endBusy("pr.rescan");
}

std::string qtFilter(const std::string& filter) {
    auto parts = split(filter, "|");
    std::vector<std::string> entries;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        // The display name without its own list of patterns: Qt shows the patterns it matches.
        std::string name = parts[i];
        if (size_t open = name.rfind(" ("); open != std::string::npos && endsWith(name, ")")) name.resize(open);
        // "*.*" would hide the files without an extension, common on this system.
        std::vector<std::string> patterns;
        for (const auto& p : split(parts[i + 1], ";")) patterns.push_back(p == "*.*" ? "*" : p);
        entries.push_back(name + " (" + join(patterns, " ") + ")");
    }
    return join(entries, ";;");
}

std::optional<std::string> pickFile(const std::string& title, const std::string& filter) {
    QFileDialog dlg(mainWindow.data(), QString::fromStdString(title), QString(),
                    QString::fromStdString(qtFilter(filter)));
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    QStringList files = dlg.selectedFiles();
    if (files.isEmpty() || files[0].isEmpty()) return std::nullopt;
    return files[0].toStdString();
}

namespace {

std::optional<DetectedSoftware> currentProgram(const std::string& title) {
    int i = programsView.selected();
    if (i < 0 || static_cast<size_t>(i) >= shownPrograms.size()) {
        msgInfo(title, T("pr.select"));
        return std::nullopt;
    }
    return shownPrograms[static_cast<size_t>(i)];
}

}  // namespace

void openLocalFileInProgram() {
    auto program = currentProgram(T("pr.open"));
    if (!program) return;
    if (!CanOpen(*program)) {
        msgInfo(T("pr.open"), Tf("pr.cantOpen", program->Name));
        return;
    }
    const std::string filter =
        T("pr.filterModels") +
        " (*.stl;*.3mf;*.obj;*.step;*.gcode;*.svg;*.dxf;*.lbrn2;*.nc)|*.stl;*.3mf;*.obj;*.step;*.stp;"
        "*.gcode;*.svg;*.dxf;*.lbrn;*.lbrn2;*.nc|" +
        T("pr.filterAll") + " (*.*)|*.*";
    auto path = pickFile(Tf("pr.pickFile", program->Name), filter);
    if (!path) return;
    if (auto opened = desktopApp->OpenInProgram(program->ID, *path); !opened) msgErr(T("pr.open"), opened.error());
}

std::optional<DetectedSoftware> selectedSliceProgram(const std::string& title) {
    auto program = currentProgram(title);
    if (!program) return std::nullopt;
    const catalogEntry* row = catalogByID(program->ID);
    if (!row || row->SliceFamily.empty()) {
        msgInfo(title, Tf("sl.noCLI", program->Name));
        return std::nullopt;
    }
    return program;
}

void chooseSliceProfiles() {
    const std::string title = T("sl.profile");
    auto program = selectedSliceProgram(title);
    if (!program) return;
    const catalogEntry* row = catalogByID(program->ID);
    const std::string family = row ? row->SliceFamily : "";
    const std::string json = "JSON (*.json)|*.json";
    SliceProfile profile;
    if (family == "prusa" || family == "cura-try") {
        const bool prusa = family == "prusa";
        msgInfo(title, Tf(prusa ? "sl.prusaHelp" : "sl.curaHelp", program->Name));
        auto file = prusa ? pickFile(T("sl.iniTitle"), "INI (*.ini)|*.ini") : pickFile(T("sl.defTitle"), json);
        if (!file) return;
        profile.Printer = *file;
    } else {
        msgInfo(title, Tf("sl.orcaHelp", program->Name));
        auto printer = pickFile(T("sl.printerProf"), json);
        if (!printer) return;
        auto process = pickFile(T("sl.processProf"), json);
        if (!process) return;
        // The filament file is optional: a cancel leaves it empty.
        auto filament = pickFile(T("sl.filamentProf"), json);
        profile = {.Printer = *printer, .Process = *process, .Filament = filament.value_or("")};
    }
    if (auto saved = desktopApp->SetSliceProfile(program->ID, profile); !saved) {
        msgErr(title, saved.error());
        return;
    }
    programsView.setInfo(Tf("sl.saved", program->Name));
}

namespace {

constexpr const char* kSliceKey = "sl.sliceBtn";

// The cost of an uploaded print after its upload text; the upload stands whatever the cost.
void estimateUploaded(const std::string& uploaded, const SliceMeta& meta) {
    bool started = runTask([uploaded, meta] {
        CostReply cost = EstimateCost(*desktopApp, "fdm", meta);
        postToUi([uploaded, cost] {
            endBusy(kSliceKey);
            programsView.setInfo(
                uploaded + " · " +
                (cost.error ? Tf("c.failed", uiMsg(cost.error->message)) : FormatCostShort(cost.estimate)));
        });
    });
    if (!started) {
        endBusy(kSliceKey);
        programsView.setInfo(uploaded + " · " + Tf("c.failed", T("pg.noThread")));
    }
}

}  // namespace

void sliceAndUpload() {
    const std::string title = T("sl.slice");
    auto program = selectedSliceProgram(title);
    if (!program) return;
    if (desktopApp->sliceProfile(program->ID).Empty()) {
        msgInfo(title, T("sl.needProfile"));
        return;
    }
    // One slice and upload at a time: a second press asks for nothing while one runs.
    if (isBusy(kSliceKey)) return;
    auto model = pickFile(T("sl.modelTitle"),
                          T("sl.modelFilter") + " (*.stl;*.3mf;*.obj;*.step)|*.stl;*.3mf;*.obj;*.step;*.stp");
    if (!model || !startBusy(kSliceKey)) return;
    const std::string source(baseNameAny(*model));
    programsView.setInfo(Tf("sl.slicing", program->Name, source));
    bool started = runTask([id = program->ID, model = *model, source] {
        auto [res, st] = desktopApp->SliceWithProgram(id, model);
        if (st) {
            if (auto uploaded = desktopApp->UploadPrintFile(res.Path, source, res.Meta); !uploaded)
                st = fail(uploaded.error());
        }
        postToUi([res = std::move(res), st = std::move(st)] {
            if (!st) {
                endBusy(kSliceKey);
                programsView.setInfo("");
                if (!res.Log.empty()) logf("dilimleme çıktısı: %s", res.Log);
                msgErr(T("sl.slice"), st.error());
                return;
            }
            const std::string uploaded = Tf("sl.uploaded", std::string(baseNameAny(res.Path)), formatMeta(res.Meta));
            programsView.setInfo(uploaded);
            if (res.Meta.Empty()) {
                endBusy(kSliceKey);
                return;
            }
            estimateUploaded(uploaded, res.Meta);
        });
    });
    if (!started) {
        programsView.setInfo("");
        taskNotStarted(kSliceKey, T("sl.slice"));
    }
}

}  // namespace kelvora
