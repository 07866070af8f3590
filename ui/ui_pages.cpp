// The tab widget and its pages, the dashboard summary and the per-device capabilities.
#include "ui/ui_pages.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

#include "app/core.h"
#include "base/fileutil.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "service/app_api.h"
#include "ui/ui.h"
#include "service/diagnostics.h"
#include "service/update.h"
#include "ui/ui_actions.h"
#include "ui/ui_common.h"
#include "ui/ui_discover.h"

namespace kelvora {

listView filesView, jobsView, requestsView, ordersView, materialsView, notificationsView, programsView;
QPointer<QWidget> machinesPage;
QPointer<QWidget> settingsPage;

std::mutex summaryMu;
AppSummary lastSummary;
std::map<std::string, AppDevice> capsByID;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QPushButton* pageButton(QWidget* parent, const std::string& key, std::function<void()> action) {
    return pageButton(parent, buttonDef{key, std::move(action)});
}

}  // namespace

QWidget* machinesTab() {
    auto* page = new QWidget;
    auto* box = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    const std::vector<buttonDef> left = {
        {"btn.find", runDiscover}, {"btn.saveSel", saveDiscovered}, {"btn.showList", showDeviceList}};
    const std::vector<buttonDef> right = {{"btn.startNext", [] { deviceAction("start_next", T("job.start")); }},
                                           {"job.pause", [] { deviceAction("pause", T("job.pause")); }},
                                           {"job.resume", [] { deviceAction("resume", T("job.resume")); }},
                                           {"job.cancel", [] { deviceAction("cancel", T("job.cancel")); }},
                                           {"cam.test", testCamera},
                                           {"btn.panel", [] { openBrowser("/dashboard/machines"); }}};
    for (const auto& b : left) row->addWidget(pageButton(page, b));
    row->addStretch(1);
    for (const auto& b : right) row->addWidget(pageButton(page, b));
    box->addLayout(row);
    auto* tv = new QTableView(page);
    tv->setObjectName("deviceTable");
    tv->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tv->setSelectionBehavior(QAbstractItemView::SelectRows);
    tv->setModel(deviceModel);
    fillWidth(tv);
    const int widths[] = {200, 140, 100, 220, 150};
    for (int i = 0; i < 5; ++i) tv->horizontalHeader()->resizeSection(i, widths[i]);
    box->addWidget(tv);
    deviceTable = tv;
    machinesPage = page;
    return page;
}

QWidget* settingsTab() {
    auto* page = new QWidget;
    auto* box = new QVBoxLayout(page);
    box->addWidget(plainLabel(T("app.name") + " — " + versionLabel(), page));
    box->addWidget(pageButton(page, "st.pairing", [] { showSettings(); }));
    box->addWidget(pageButton(page, "tray.diag", runDiagnosticsTask));
    box->addWidget(
        pageButton(page, "tray.log", [] { openOwnFileInTask(joinPath(desktopApp->dir, "run.log"), T("tray.log")); }));
    box->addWidget(pageButton(page, "tray.checkUpd", [] {
        (void)runTask([] {
            DesktopApp& app = *desktopApp;
            auto text = CheckUpdate(app, true);
            notify(app, T("upd.title"), text ? *text : updateFailedText(text.error()), "");
        });
    }));
    // Buttons at their natural width, not stretched across the page.
    for (auto* b : page->findChildren<QPushButton*>()) box->setAlignment(b, Qt::AlignLeft);
    box->addWidget(plainLabel(T("st.more"), page));
    box->addStretch(1);
    settingsPage = page;
    return page;
}

QTabWidget* buildTabs() {
    auto* tabs = new QTabWidget;
    tabs->setObjectName("tabs");
    tabs->addTab(machinesTab(), qs(T("tab.machines")));
    tabs->addTab(queueTab(), qs(T("tab.queue")));
    tabs->addTab(listTab(requestsView,
                         {{"col.title", 280}, {"col.service", 110}, {"col.city", 110}, {"col.status", 110},
                          {"col.date", 100}},
                         {{"r.quote", openCurrentRequest},
                          {"btn.refresh", loadRequests},
                          {"r.all", [] { openBrowser("/dashboard/requests"); }}}),
                 qs(T("tab.requests")));
    tabs->addTab(listTab(ordersView,
                         {{"col.no", 100}, {"col.title", 260}, {"col.service", 110}, {"col.status", 130},
                          {"col.date", 100}},
                         {{"btn.panel", openCurrentOrder}, {"btn.refresh", loadOrders}}),
                 qs(T("tab.orders")));
    tabs->addTab(listTab(materialsView, {{"col.material", 320}, {"col.remaining", 110}, {"col.warning", 120}},
                         {{"btn.refresh", loadMaterials}, {"btn.panel", [] { openBrowser("/dashboard/materials"); }}}),
                 qs(T("tab.materials")));
    tabs->addTab(listTab(notificationsView, {{"", 70}, {"col.title", 220}, {"col.message", 380}, {"col.date", 100}},
                         {{"nt.markRead", [] { markRead(false); }},
                          {"nt.markAll", [] { markRead(true); }},
                          {"btn.panel", openCurrentNotification},
                          {"btn.refresh", loadNotifications}}),
                 qs(T("tab.notifications")));
    tabs->addTab(listTab(programsView,
                         {{"col.program", 200}, {"col.type", 130}, {"col.version", 90}, {"col.integration", 120},
                          {"col.location", 300}},
                         {{"pr.openFileBtn", openLocalFileInProgram},
                          {"sl.profilesBtn", chooseSliceProfiles},
                          {"sl.sliceBtn", sliceAndUpload},
                          {"pr.rescan", rescanPrograms}}),
                 qs(T("tab.programs")));
    tabs->addTab(settingsTab(), qs(T("tab.settings")));
    tabWidget = tabs;
    return tabs;
}

void rebuildTabs() {
    if (!mainWindow || !tabWidget) return;
    const int index = tabWidget->currentIndex();
    mainWindow->setUpdatesEnabled(false);
    struct Resume {
        ~Resume() {
            if (mainWindow) mainWindow->setUpdatesEnabled(true);
        }
    } resume;
    if (deviceTable) deviceTable->setModel(nullptr);
    delete tabWidget.data();
    tabWidget = nullptr;
    QVBoxLayout* layout = mainWindowLayout();
    if (!layout) {
        logf("sekmeler yeniden kurulamadı: %v", "pencere düzeni yok");
        return;
    }
    QTabWidget* tabs = buildTabs();
    layout->addWidget(tabs, 1);
    QObject::connect(tabs, &QTabWidget::currentChanged, [] { onTabChanged(); });
    if (index >= 0 && index < tabs->count()) {
        QSignalBlocker quiet(tabs);
        tabs->setCurrentIndex(index);
    }
    onTabChanged();
}

void onTabChanged() {
    if (!tabWidget) return;
    QWidget* page = tabWidget->currentWidget();
    if (!page) return;
    if (page == machinesPage) {
        refreshSummary();
    } else if (page == filesView.page) {
        refreshSummary();
        loadQueue();
    } else if (page == requestsView.page) {
        loadRequests();
    } else if (page == ordersView.page) {
        loadOrders();
    } else if (page == materialsView.page) {
        loadMaterials();
    } else if (page == notificationsView.page) {
        loadNotifications();
    } else if (page == programsView.page) {
        showPrograms(desktopApp->SoftwareList());
    }
}

void refreshSummary() { (void)fetchSummaryThen(nullptr); }

bool fetchSummaryThen(std::function<void(const Status&)> after) {
    if (!desktopApp || !desktopApp->HasKey()) return false;
    bool started = runTask([after] {
        auto got = FetchSummary(*desktopApp);
        if (!got) {
            if (after) postToUi([after, e = got.error()] { after(fail(e)); });
            return;
        }
        // The device table shows only what the summary says of control and upload.
        bool capsChanged = false;
        {
            std::lock_guard<std::mutex> lock(summaryMu);
            std::map<std::string, AppDevice> caps;
            for (const auto& d : got->devices) caps[d.id] = d;
            capsChanged = !std::equal(caps.begin(), caps.end(), capsByID.begin(), capsByID.end(),
                                      [](const auto& a, const auto& b) {
                                          return a.first == b.first && a.second.control == b.second.control &&
                                                 a.second.upload == b.second.upload;
                                      });
            capsByID = std::move(caps);
            lastSummary = *got;
        }
        postToUi([s = *got, after, capsChanged] {
            setTitle(requestsView.page, T("tab.requests"), s.counts.openRequests);
            setTitle(ordersView.page, T("tab.orders"), s.counts.activeOrders);
            setTitle(materialsView.page, T("tab.materials"), s.counts.lowStock);
            setTitle(notificationsView.page, T("tab.notifications"), s.counts.unreadNotifications);
            setTitle(filesView.page, T("tab.queue"), s.counts.queued);
            if (!discoverMode) {
                // The poll cycle's redraw has shown everything else already.
                if (capsChanged) {
                    refreshTable();
                } else {
                    showStatusLabel();
                }
            }
            if (after) after({});
        });
    });
    if (!started && after) after(fail(T("pg.noThread")));
    return true;
}

std::pair<AppDevice, bool> capsFor(const std::string& id) {
    std::lock_guard<std::mutex> lock(summaryMu);
    auto it = capsByID.find(id);
    if (it == capsByID.end()) return {AppDevice{}, false};
    return {it->second, true};
}

std::string remoteLabel(const std::string& id) {
    auto [dev, found] = capsFor(id);
    if (!found) return "—";
    if (dev.control && dev.upload) return T("rem.full");
    if (dev.control) return T("rem.control");
    return T("rem.status");
}

}  // namespace kelvora
