// The Jobs page: the dashboard's print files, the send queue and the recent commands, and the
// actions on a print file (send to a printer, open in a program, estimate its cost).
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cstdint>

#include "app/core.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "service/app_api.h"
#include "slicing/cost_estimate.h"
#include "software/software_catalog.h"
#include "ui/ui.h"
#include "ui/ui_actions.h"
#include "ui/ui_pages.h"

namespace kelvora {

AppQueue shownQueue;

namespace {

void applyQueue(AppQueue q) {
    std::vector<rowEntry> files;
    for (const auto& f : q.files)
        files.push_back({{f.fileName, f.format, humanSize(f.sizeBytes), f.MetaText(), shortDate(f.createdAt)}});
    if (filesView.model) filesView.model->SetRows(std::move(files));
    filesView.setInfo(Tn("q.files", q.files.size()));
    std::vector<rowEntry> jobs;
    for (const auto& i : q.queue)
        jobs.push_back({{T("q.inQueue"), i.fileName, i.printerName, shortDate(i.createdAt), ""}});
    for (const auto& j : q.jobs)
        jobs.push_back({{jobStatusTr(j.status), j.fileName, jobKindTr(j.kind), shortDate(j.createdAt), j.result}});
    if (jobsView.model) jobsView.model->SetRows(std::move(jobs));
    jobsView.setInfo(Tf("q.jobs", static_cast<int64_t>(q.queue.size()), Tn("cnt.commands", q.jobs.size())));
    shownQueue = std::move(q);
}

}  // namespace

QWidget* queueTab() {
    auto* page = new QWidget;
    auto* box = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    filesView = listView{};
    jobsView = listView{};
    filesView.info = infoLabel(page);
    row->addWidget(filesView.info);
    row->addStretch(1);
    const std::vector<buttonDef> buttons = {{"q.sendBtn", sendSelectedFile},
                                             {"pr.openBtn", openSelectedFileInProgram},
                                             {"c.btn", estimateSelectedFile},
                                             {"btn.refresh", loadQueue},
                                             {"btn.panel", [] { openBrowser("/dashboard/printers"); }}};
    for (const auto& b : buttons) row->addWidget(pageButton(page, b));
    box->addLayout(row);
    box->addWidget(
        listTable(filesView,
                  {{"col.file", 280}, {"col.format", 60}, {"col.size", 80}, {"col.meta", 190}, {"col.uploaded", 100}},
                  page),
        1);
    auto* jobsRow = new QHBoxLayout;
    jobsRow->setContentsMargins(0, 0, 0, 0);
    jobsRow->addWidget(plainLabel(T("q.jobsTitle"), page));
    jobsRow->addStretch(1);
    jobsView.info = infoLabel(page);
    jobsRow->addWidget(jobsView.info);
    box->addLayout(jobsRow);
    box->addWidget(listTable(jobsView,
                             // The result is what the agent reported for the command (its Turkish texts); the
                             // other cells are the service's words and names.
                             {{"col.status", 90},
                              {"col.file", 260},
                              {"col.printerOp", 150},
                              {"col.time", 100},
                              {"col.result", 220, true}},
                             page),
                   1);
    filesView.page = page;
    return page;
}

void loadQueue() {
    loadAsync<AppQueue>(
        &filesView, [] { return FetchQueue(*desktopApp); }, applyQueue);
}

namespace {
// The text of a word by an exact, case-sensitive match; any other word as sent.
std::string wordTr(const std::vector<std::pair<const char*, const char*>>& keys, const std::string& word) {
    for (const auto& [w, key] : keys)
        if (word == w) return T(key);
    return word;
}
}  // namespace

std::string jobStatusTr(const std::string& status) {
    return wordTr({{"queued", "js.queued"}, {"sent", "js.sent"}, {"done", "js.done"}, {"failed", "js.failed"}}, status);
}

std::string jobKindTr(const std::string& kind) {
    return wordTr({{"upload", "job.upload"},
                   {"start", "job.start"},
                   {"pause", "job.pause"},
                   {"resume", "job.resume"},
                   {"cancel", "job.cancel"}},
                  kind);
}

std::optional<AppFile> selectedFile() {
    int i = filesView.selected();
    if (i < 0 || static_cast<size_t>(i) >= shownQueue.files.size()) {
        msgInfo(T("q.file"), T("pg.selFile"));
        return std::nullopt;
    }
    return shownQueue.files[static_cast<size_t>(i)];
}

void sendSelectedFile() {
    auto file = selectedFile();
    if (!file) return;
    std::vector<AppDevice> printers;
    {
        std::lock_guard<std::mutex> lock(summaryMu);
        for (const auto& d : lastSummary.devices)
            if (d.target == "printer" && d.upload) printers.push_back(d);
    }
    if (printers.empty()) {
        msgInfo(T("q.send"), T("q.noUploadPrinter"));
        return;
    }
    std::vector<std::string> options;
    for (const auto& p : printers) options.push_back(p.name + " (" + p.agentType + ")");
    auto choice = chooseDialog(T("q.send"), Tf("q.sendAsk", file->fileName), options, T("q.startAfter"), true);
    if (!choice.ok || choice.index < 0 || static_cast<size_t>(choice.index) >= printers.size()) return;
    if (!startBusy("q.sendBtn")) return;
    bool started = runTask([printer = printers[static_cast<size_t>(choice.index)].id, id = file->id, start = choice.ticked] {
        auto sent = SendFileToPrinter(*desktopApp, printer, id, start);
        postToUi([sent] {
            endBusy("q.sendBtn");
            if (!sent) {
                msgErr(T("q.send"), sent.error());
                return;
            }
            msgInfo(T("q.send"), T("q.sendQueued"));
            loadQueue();
        });
    });
    if (!started) taskNotStarted("q.sendBtn", T("q.send"));
}

std::optional<DetectedSoftware> pickProgram(const std::string& fileName) {
    auto programs = openableFor(desktopApp->SoftwareList());
    if (programs.empty()) {
        msgInfo(T("pr.open"), T("pr.noneOpenable"));
        return std::nullopt;
    }
    std::vector<std::string> options;
    for (const auto& p : programs) options.push_back(p.Version.empty() ? p.Name : p.Name + " " + p.Version);
    auto choice = chooseDialog(T("pr.open"), Tf("pr.openAsk", fileName), options, "", false);
    if (!choice.ok || choice.index < 0 || static_cast<size_t>(choice.index) >= programs.size()) return std::nullopt;
    return programs[static_cast<size_t>(choice.index)];
}

void openSelectedFileInProgram() {
    auto file = selectedFile();
    if (!file) return;
    auto program = pickProgram(file->fileName);
    if (!program) return;
    if (!startBusy("pr.openBtn")) return;
    filesView.setInfo(Tf("q.downloading", file->fileName));
    bool started = runTask([f = *file, p = *program] {
        auto path = DownloadPrintFile(*desktopApp, f);
        Status opened = path ? desktopApp->OpenInProgram(p.ID, *path) : Status(fail(path.error()));
        postToUi([path, opened, name = p.Name] {
            endBusy("pr.openBtn");
            if (!opened) {
                filesView.setInfo("");
                msgErr(T("pr.open"), opened.error());
                return;
            }
            filesView.setInfo(Tf("pr.openedWith", name, std::string(baseNameAny(*path))));
        });
    });
    if (!started) {
        filesView.setInfo("");
        taskNotStarted("pr.openBtn", T("pr.open"));
    }
}

void estimateSelectedFile() {
    auto file = selectedFile();
    if (!file) {
        msgInfo(T("c.title"), T("pg.selFile"));
        return;
    }
    SliceMeta meta;
    meta.printSeconds = file->printSeconds;
    meta.filamentGrams = file->filamentGrams;
    meta.layerCount = file->layerCount;
    if (meta.Empty()) {
        msgInfo(T("c.title"), T("c.noMeta"));
        return;
    }
    const std::string format = asciiLower(file->format);
    const bool resin = format == "ctb" || format == "goo" || format == "sl1" || format == "pwmx" || format == "sl1s";
    if (!startBusy("c.btn")) return;
    filesView.setInfo(Tf("c.calculating", file->fileName));
    bool started = runTask([meta, tech = std::string(resin ? "resin" : "fdm"), name = file->fileName] {
        CostReply cost = EstimateCost(*desktopApp, tech, meta);
        postToUi([cost, name] {
            endBusy("c.btn");
            if (cost.error) {
                filesView.setInfo("");
                msgErr(T("c.title"), *cost.error);
                return;
            }
            filesView.setInfo(name + " · " + FormatCostShort(cost.estimate));
            msgInfo(T("c.title") + " — " + name, FormatCostDetail(cost.estimate));
        });
    });
    if (!started) {
        filesView.setInfo("");
        taskNotStarted("c.btn", T("c.title"));
    }
}

}  // namespace kelvora
