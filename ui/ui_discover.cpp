#include "ui/ui_discover.h"

#include <QItemSelectionModel>

#include <algorithm>

#include "app/core.h"
#include "discovery/scan.h"
#include "i18n/i18n.h"
#include "ui/ui.h"
#include "ui/ui_common.h"
#include "ui/ui_thread.h"

namespace kelvora {
namespace {
// Interface thread only.
bool scanning = false;
bool saving = false;

void setStatus(const std::string& text) {
    if (statusLabel) statusLabel->setText(QString::fromStdString(text));
}

bool registersAsMachine(const DiscoverEntry& e) {
    return e.deviceClass == "cnc" || e.deviceClass == "laser" || e.deviceClass == "other" ||
           e.deviceClass == "scanner";
}
}  // namespace

bool discoverScanning() { return scanning; }
bool discoverSaving() { return saving; }

std::string statusFromEntry(const DiscoverEntry& e) {
    if (e.kind == "unknown") return T("disc.unknown");
    if (e.apiKeyRequired && *e.apiKeyRequired) return T("disc.keyRequired");
    if (e.apiKeyRequired) return T("disc.keyFree");
    return T("disc.recognized");
}

void runDiscover() {
    if (scanning || !desktopApp) return;
    scanning = true;
    setStatus(T("status.scanning"));
    auto scan = desktopApp->networkScan;
    bool started = runTask([scan] {
        // The flag goes back also when the scan fails: a fault must not leave the button dead.
        std::vector<DiscoverEntry> found;
        struct Shown {
            std::vector<DiscoverEntry>& found;
            ~Shown() {
                postToUi([found = std::move(found)] {
                    scanning = false;
                    showDiscoverResults(found);
                });
            }
        } shown{found};
        NetworkScanMark mark;
        found = scan ? scan() : scanLocalNetworks();
    });
    if (!started) {
        scanning = false;
        setStatus(T("pg.noThread"));
    }
}

void showDiscoverResults(const std::vector<DiscoverEntry>& entries) {
    std::vector<rowEntry> rows;
    for (const auto& e : entries)
        rows.push_back({{e.name.value_or(""), statusFromEntry(e), e.kind, strf("%s:%d", e.host, e.port), T("disc.new")}});
    discovered = entries;
    discoverMode = true;
    if (deviceModel) deviceModel->SetRows(std::move(rows));
    setStatus(entries.empty() ? T("status.noneFound") : Tn("status.found", entries.size()));
}

void saveDiscovered() {
    if (!discoverMode || discovered.empty() || saving || !desktopApp) return;
    if (!desktopApp->HasKey()) {
        msgInfo(T("save.needConn"), T("save.needKey"));
        return;
    }
    std::vector<int> picked;
    if (deviceTable && deviceTable->selectionModel())
        for (const QModelIndex& i : deviceTable->selectionModel()->selectedRows()) picked.push_back(i.row());
    std::sort(picked.begin(), picked.end());
    std::vector<DiscoverEntry> printers, machines;
    for (int r : picked) {
        if (r < 0 || static_cast<size_t>(r) >= discovered.size()) continue;
        const DiscoverEntry& e = discovered[static_cast<size_t>(r)];
        (registersAsMachine(e) ? machines : printers).push_back(e);
    }
    if (printers.empty() && machines.empty()) {
        msgInfo(T("save.noSel"), T("save.noSelMsg"));
        return;
    }
    saving = true;
    setStatus(T("status.saving"));
    DesktopApp* app = desktopApp;
    bool started = runTask([app, printers = std::move(printers), machines = std::move(machines)] {
        std::optional<Error> failure;
        if (!printers.empty()) {
            auto r = app->RegisterDiscovered(printers);
            if (r.error) failure = r.error;
        }
        if (!machines.empty()) {
            auto r = app->RegisterDiscoveredMachines(machines);
            if (r.error) failure = r.error;
        }
        postToUi([failure, np = printers.size(), nm = machines.size()] {
            saving = false;
            if (failure) {
                msgErr(T("save.failed"), *failure);
            } else {
                msgInfo(T("save.done"), Tf("save.doneMsg", Tn("cnt.printers", np), Tn("cnt.machines", nm)));
            }
            refreshTable();
            showWindow();
        });
    });
    if (!started) {
        saving = false;
        msgErr(T("save.failed"), Error(T("pg.noThread")));
        refreshTable();
    }
}

}  // namespace kelvora
