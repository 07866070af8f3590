/*
 * Drives the agent's desktop window through the UI fixture and checks what a person would see:
 * table rows, status lines, tab titles, tray menu entries, dialogs, and the links or programs
 * handed to `starter`. Each fixture subclass differs only in the configuration its `agentJson`
 * returns: a four-device fleet, no key, the fleet with an empty key, or one printer and one
 * machine streaming over the test peers. `svc` answers and counts every HTTP request, so tests can
 * assert which fetches the window made as well as what it drew. Tests change `desktopApp->cfg`
 * under `desktopApp->mu`, then call `refreshTable`, `onRowsChanged` or `refreshSummary` so the
 * window reads it again.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QDialog>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "devices/grbl.h"
#include "devices/marlin.h"
#include "service/app_api.h"
#include "tests/peers/fake_grbl.h"
#include "tests/peers/fake_marlin.h"
#include "tests/ui/ui_fixture.h"
#include "ui/ui_actions.h"
#include "ui/ui_discover.h"

using namespace kelvora;
using namespace kelvora::uitest;

namespace {

// Two printers and two machines: each state case of the state column once.
const char* kFleet = R"({
  "server": "SERVER",
  "key": "ws_key_1",
  "printers": [
    {"name": "Prusa", "printerId": "p1", "secret": "s1", "agentType": "prusalink", "baseUrl": "http://127.0.0.2"},
    {"name": "Ender", "printerId": "p2", "secret": "", "agentType": "octoprint", "baseUrl": "http://127.0.0.3"}
  ],
  "machines": [
    {"name": "CNC", "machineId": "m1", "secret": "s3", "agentType": "grbl", "baseUrl": "tcp://127.0.0.4:23"},
    {"name": "dosya bulunamadı", "machineId": "m2", "secret": "s4", "agentType": "modbus", "baseUrl": "modbus://127.0.0.5"}
  ],
  "lastState": {"p1": "printing", "p2": "printing", "m1": "busy"}
})";

// Puts `server` in place of the first "SERVER" in `json`; 6 is that placeholder's length. The text
// must contain "SERVER": otherwise `find` gives npos and `std::string::replace` throws
// `std::out_of_range`.
std::string withServer(const std::string& json, const std::string& server) {
    std::string out = json;
    out.replace(out.find("SERVER"), 6, server);
    return out;
}

// Points the fleet at the fake service's origin, so every fetch the window makes is answered and
// counted by `svc`.
class FleetWindow : public UiFixture {
protected:
    std::string agentJson() override { return withServer(kFleet, svc.origin()); }
};

// Uses the fixture's own configuration. Its tests expect the not-connected status and no requests,
// so that configuration carries no key.
class FreshWindow : public UiFixture {};

// The close box: the window system's close request, as the desktop delivers it.
void userClose(QWidget* w) {
    // The event is marked spontaneous and sent to the `QWindow` handle, so the window sees it the
    // way the desktop's close box delivers it. A plain `close()` call takes another path, which
    // the test at the end of `CloseAndMinimiseHideOnlyWithATray` lets through.
    QCloseEvent e;
    QSpontaneKeyEvent::setSpontaneous(&e);
    QApplication::sendEvent(w->windowHandle(), &e);
}

}  // namespace

TEST_F(FleetWindow, TableShowsConfiguredDevicesAndTheirStates) {
    // The fixture starts in Turkish, so every expected text below is the Turkish one until a test
    // switches language.
    EXPECT_EQ(mainWindow->windowTitle().toStdString(), "Kelvora Ajanı");
    // `TheStatusLineWrapsWithinTheWindowInBothLanguages` relies on this minimum: resized to it,
    // the window is 1000 wide.
    EXPECT_EQ(mainWindow->minimumSize(), QSize(1000, 600));
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 2 yazıcı, 2 makine izleniyor");
    // With `Qt::PlainText`, a status line that quotes a device name or server text containing
    // markup shows the characters as written, not as rich text.
    EXPECT_EQ(statusLabel->textFormat(), Qt::PlainText);
    // Two printers plus two machines from `kFleet`, one row each.
    ASSERT_EQ(deviceModel->RowCount(), 4);
    // Printers first, then machines, each in configuration order.
    std::vector<std::vector<std::string>> want = {
        {"Prusa", "yazdırıyor", "prusalink", "http://127.0.0.2", "—"},
        {"Ender", "kapalı", "octoprint", "http://127.0.0.3", "—"},
        {"CNC", "busy", "grbl", "tcp://127.0.0.4:23", "—"},
        {"dosya bulunamadı", "bekleniyor…", "modbus", "modbus://127.0.0.5", "—"},
    };
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) EXPECT_EQ(cell(r, c), want[r][c]) << r << "," << c;
    // `rowDevices` maps each row index to its (kind, id) in table order. Selection and
    // `selectedDevices` below find a row's device through it, so it must change whenever rows
    // move.
    EXPECT_EQ(rowDevices, (std::vector<devRef>{{"printer", "p1"}, {"printer", "p2"}, {"machine", "m1"},
                                                {"machine", "m2"}}));

    ASSERT_TRUE(deviceTable);
    // `ExtendedSelection` lets several rows be chosen at once, which the selection-keeping tests
    // depend on.
    EXPECT_EQ(deviceTable->selectionMode(), QAbstractItemView::ExtendedSelection);
    const char* titles[] = {"Cihaz", "Durum", "Ajan tipi", "Adres", "Uzaktan"};
    const int widths[] = {200, 140, 100, 220, 150};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(deviceModel->headerData(c, Qt::Horizontal).toString().toStdString(), titles[c]);
        EXPECT_EQ(deviceTable->horizontalHeader()->sectionSize(c), widths[c]);
    }
}

TEST_F(FreshWindow, WithoutKeyTheTableIsEmptyWhateverTheFileHolds) {
    // The tray probe decides which pairing hint the status shows: with a tray it points to the
    // tray entry, without one to the Settings tab.
    setTrayProbe([] { return true; });
    refreshTable();
    EXPECT_EQ(statusLabel->text().toStdString(),
              "Bağlanmadı — Tepside “Cihazı eşleştir” ile paneldeki kodu gir");
    // Without a tray the hint sends the person to the Settings page, not to a tray.
    setTrayProbe([] { return false; });
    refreshTable();
    EXPECT_EQ(statusLabel->text().toStdString(),
              "Bağlanmadı — Ayarlar sekmesindeki “Bağlantı / cihaz eşleştirme…” ile paneldeki kodu gir");
    // Switching language re-renders the current status line at once; no new refresh call is
    // needed.
    switchLanguage("en");
    EXPECT_EQ(statusLabel->text().toStdString(),
              "Not connected — choose “Connection / device pairing…” on the Settings tab and enter the code from "
              "the dashboard");
    EXPECT_EQ(deviceModel->RowCount(), 0);
    // No key: no summary is asked for.
    settle();
    EXPECT_EQ(svc.count("GET", "/api/agent/app/summary"), 0u);
}

// At the window's narrowest, on a desktop with large text, the longest status lines wrap between
// words in both languages: the whole text shows beside the buttons, and the buttons stay inside
// the window.
TEST_F(FreshWindow, TheStatusLineWrapsWithinTheWindowInBothLanguages) {
    // Doubling the point size stands for a desktop with large text. At 1000 pixels wide, it makes
    // each of the four messages longer than one line.
    QFont large = mainWindow->font();
    large.setPointSizeF(large.pointSizeF() * 2);
    mainWindow->setFont(large);
    // Resizing to the minimum size gives the narrowest layout, which is what the width check below
    // expects.
    mainWindow->resize(mainWindow->minimumSize());
    mainWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow.data()));
    for (const char* lang : {"tr", "en"}) {
        switchLanguage(lang);
        // These four are the longest status texts. `Tf` fills the count, here 12, into the "found"
        // message.
        for (const std::string& text :
             {T("status.refused"), T("status.noTray"), Tf("status.found", 12), T("status.noneFound")}) {
            SCOPED_TRACE(std::string(lang) + ": " + text);
            statusLabel->setText(QString::fromStdString(text));
            // Processing events lets the layout react to the new text before the geometries are
            // read.
            QApplication::processEvents();
            QWidget* central = mainWindow->centralWidget();
            EXPECT_EQ(mainWindow->width(), 1000);
            const QRect line = statusLabel->geometry();
            EXPECT_TRUE(central->rect().contains(line));
            // Only the two direct-child buttons of the central widget are counted: the dashboard
            // and Quit buttons named in `LanguageSwitchRebuildsEveryText`.
            auto buttons = central->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
            ASSERT_EQ(buttons.size(), 2);
            for (auto* b : buttons) {
                EXPECT_TRUE(central->rect().contains(b->geometry())) << b->text().toStdString();
                // Every button must start to the right of the label's last pixel, so the label
                // never runs under a button.
                EXPECT_GT(b->geometry().left(), line.right()) << b->text().toStdString();
            }
            const QRect room = statusLabel->contentsRect();
            const QFontMetrics fm(statusLabel->font());
            // This guard makes sure wrapping is really exercised: if a text fitted on one line,
            // the checks below would prove nothing.
            EXPECT_GT(fm.horizontalAdvance(statusLabel->text()), room.width()) << "longer than one line here";
            // `boundingRect` is given the label's width and a 10000-pixel height, so it reports
            // what word-wrapped layout needs. Its width staying within the room shows each word
            // fits on a line. Its height staying within the room shows the label was made tall
            // enough for all lines.
            const QRect need = fm.boundingRect(QRect(0, 0, room.width(), 10000), Qt::TextWordWrap, statusLabel->text());
            EXPECT_LE(need.width(), room.width());
            EXPECT_LE(need.height(), room.height()) << "every wrapped line shows";
        }
    }
}

// English says "1 printer", "1 machine", "Found 1 device", "1 supported program"; Turkish keeps the
// same noun after every number.
TEST_F(FleetWindow, ACountOfOneReadsInTheSingularInEnglish) {
    {
        // Configuration changes go under `desktopApp->mu`. Each `pop_back` drops the second
        // device, leaving p1 and m1.
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        desktopApp->cfg.printers.pop_back();
        desktopApp->cfg.machines.pop_back();
    }
    refreshTable();
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 1 yazıcı, 1 makine izleniyor");
    switchLanguage("en");
    EXPECT_EQ(statusLabel->text().toStdString(), "Connected — monitoring 1 printer, 1 machine");
    // One program found must read "1 supported program", not "programs".
    showPrograms({{.ID = "cura", .Name = "UltiMaker Cura", .Category = "slicer", .Level = "cli"}});
    EXPECT_EQ(programsView.info->text().toStdString(),
              "Found 1 supported program (only these are reported to the dashboard)");
    // Discovery results replace the status line with the found-devices message; only its start is
    // checked.
    showDiscoverResults({{.host = "127.0.0.9", .port = 80, .kind = "octoprint", .deviceClass = "printer"}});
    EXPECT_TRUE(statusLabel->text().startsWith("Found 1 device (printers + machines)."))
        << statusLabel->text().toStdString();
    // `refreshTable` brings the table back from discovery results to the configured devices before
    // the next count check.
    refreshTable();
    {
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        // No printers at all: English takes the plural for zero, giving "0 printers".
        desktopApp->cfg.printers.clear();
    }
    refreshTable();
    EXPECT_EQ(statusLabel->text().toStdString(), "Connected — monitoring 0 printers, 1 machine");
    switchLanguage("tr");
    // Turkish does not inflect the noun, so the message only has to begin with "1 cihaz bulundu".
    showDiscoverResults({{.host = "127.0.0.9", .port = 80, .kind = "octoprint", .deviceClass = "printer"}});
    EXPECT_TRUE(statusLabel->text().startsWith("1 cihaz bulundu")) << statusLabel->text().toStdString();
}

// A word wider than the whole line (a long host name in an error) cannot wrap: the line is
// elided instead of cut in the word's letters, and its tooltip holds the whole text. A line whose
// words all fit has no tooltip, and the label's text is always the whole text.
TEST_F(FreshWindow, ALineWithAWordWiderThanTheRoomIsElidedWithTheWholeTextAsItsTooltip) {
    mainWindow->resize(mainWindow->minimumSize());
    mainWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow.data()));
    // A 160-letter host name has no spaces to wrap at. The next assert checks it is wider than the
    // label's content at the minimum window width.
    const std::string host(160, 'k');
    const QString longLine = QString::fromStdString(Tf("pg.loadFail", host + ".example:443 bağlantı reddedildi"));
    statusLabel->setText(longLine);
    QApplication::processEvents();
    ASSERT_GT(QFontMetrics(statusLabel->font()).horizontalAdvance(QString::fromStdString(host)),
              statusLabel->contentsRect().width());
    // `grab` renders the label. Elision and the tooltip are checked only after a paint, because
    // the test expects them to be settled by then.
    statusLabel->grab();  // paints it
    // Elision affects only what is drawn; `text()` still returns the full line, so code that reads
    // the label back gets all of it.
    EXPECT_EQ(statusLabel->text(), longLine);
    EXPECT_EQ(statusLabel->toolTip(), longLine);

    // The short hint wraps at spaces. Its empty tooltip also shows that the long line's tooltip
    // does not linger.
    statusLabel->setText(QString::fromStdString(T("status.noTray")));
    QApplication::processEvents();
    statusLabel->grab();
    EXPECT_EQ(statusLabel->toolTip(), "");
}

// Same fleet, but the key is emptied, so stored devices exist without any key to fetch with.
class KeylessFleet : public UiFixture {
protected:
    std::string agentJson() override {
        std::string j = withServer(kFleet, svc.origin());
        // "\"ws_key_1\"" is 10 characters: two quotes around the 8-letter key. Replacing them with
        // "\"\"" leaves `"key": ""`.
        j.replace(j.find("\"ws_key_1\""), 10, "\"\"");
        return j;
    }
};

TEST_F(KeylessFleet, StoredDevicesAreNotShownWithoutKey) {
    setTrayProbe([] { return true; });
    refreshTable();
    // The four configured devices are not listed: without a key the table stays empty however many
    // the file holds.
    EXPECT_EQ(deviceModel->RowCount(), 0);
    EXPECT_EQ(statusLabel->text().toStdString(),
              "Bağlanmadı — Tepside “Cihazı eşleştir” ile paneldeki kodu gir");
}

TEST_F(FleetWindow, SummaryFillsTabCountersAndTheRemoteColumn) {
    // Counts map to tab suffixes: `queued` 2 goes to Jobs, `openRequests` 3 to Requests,
    // `lowStock` 1 to Materials, `unreadNotifications` 12 to Notifications. `activeOrders` 0 adds
    // no suffix, so the Orders tab keeps its bare title.
    svc.on("GET", "/api/agent/app/summary",
           peers::Reply::json({{"ok", true},
                               {"counts",
                                {{"openRequests", 3},
                                 {"activeOrders", 0},
                                 {"unreadNotifications", 12},
                                 {"lowStock", 1},
                                 {"queued", 2}}},
                               {"devices",
                                Json::array({
                                    {{"target", "printer"}, {"id", "p1"}, {"control", true}, {"upload", true}},
                                    {{"target", "printer"}, {"id", "p2"}, {"control", false}, {"upload", true}},
                                    {{"target", "machine"}, {"id", "m1"}, {"control", true}, {"upload", false}},
                                    // The same id again: the later record wins.
                                    {{"target", "machine"}, {"id", "p1"}, {"control", false}, {"upload", false}},
                                })}}));
    refreshSummary();
    // The Requests tab changing from its bare title shows the summary has been applied; `settle`
    // then lets the rest land.
    ASSERT_TRUE(waitFor([&] { return tabText(2) != "Talepler"; }));
    settle();
    std::vector<std::string> tabs;
    for (int i = 0; i < tabWidget->count(); ++i) tabs.push_back(tabText(i));
    EXPECT_EQ(tabs, (std::vector<std::string>{"Makineler", "İşler / Kuyruk (2)", "Talepler (3)", "Siparişler",
                                               "Malzeme (1)", "Bildirimler (12)", "Programlar", "Ayarlar"}));
    // Device records are keyed by id alone: the last record, a "machine" with id p1 and both flags
    // false, replaced the printer p1 entry, so row 0 reads status only.
    EXPECT_EQ(cell(0, 4), "Yalnız durum");
    // p2 has upload but no control, which also reads "Yalnız durum". The control flag decides this
    // column.
    EXPECT_EQ(cell(1, 4), "Yalnız durum");
    // m1 has control without upload, so it reads "Kontrol".
    EXPECT_EQ(cell(2, 4), "Kontrol");
    // m2 has no record in the reply, so it keeps the dash used before any summary.
    EXPECT_EQ(cell(3, 4), "—");
    // `capsFor` returns the device's flags and whether any record was found; an unknown id gives
    // `found` false.
    auto [dev, found] = capsFor("m1");
    EXPECT_TRUE(found);
    EXPECT_TRUE(dev.control);
    EXPECT_FALSE(capsFor("nope").second);

    // A failed fetch keeps what the last one gave.
    svc.on("GET", "/api/agent/app/summary", peers::Reply::text("down", 500));
    refreshSummary();
    settle();
    EXPECT_EQ(tabText(5), "Bildirimler (12)");
    EXPECT_TRUE(capsFor("m1").second);
}

TEST_F(FleetWindow, PollCycleRedrawKeepsTheSelectedDevices) {
    // The user selects the CNC and "dosya bulunamadı" with the CNC current.
    deviceTable->selectRow(3);
    deviceTable->selectionModel()->select(deviceModel->index(2, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    deviceTable->selectionModel()->setCurrentIndex(deviceModel->index(2, 0), QItemSelectionModel::NoUpdate);
    // `selectedDevice` gives the current row's device, as long as that row is selected.
    ASSERT_EQ(selectedDevice(), (devRef{"machine", "m1"}));

    // The first printer goes away before the next cycle: the rows move up by one.
    {
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        // Erasing p1 moves every later row up by one: m1 goes from row 2 to 1, m2 from 3 to 2.
        desktopApp->cfg.printers.erase(desktopApp->cfg.printers.begin());
        desktopApp->cfg.lastState["m1"] = "idle";
    }
    // `onRowsChanged` is the poll cycle's hook. The redraw happens asynchronously, hence the wait
    // for three rows.
    onRowsChanged();
    ASSERT_TRUE(waitFor([&] { return deviceModel->RowCount() == 3; }));
    EXPECT_EQ(cell(1, 1), "boşta");
    EXPECT_EQ(selectedDevice(), (devRef{"machine", "m1"}));
    auto rows = deviceTable->selectionModel()->selectedRows();
    std::vector<int> got;
    for (const auto& i : rows) got.push_back(i.row());
    std::sort(got.begin(), got.end());
    // Selection follows the devices, not the row numbers: m1 and m2 are now rows 1 and 2.
    EXPECT_EQ(got, (std::vector<int>{1, 2}));

    // A current row that is not selected is no choice.
    deviceTable->selectionModel()->clearSelection();
    // Clearing the selection keeps the current index valid, yet `selectedDevice` reports nothing,
    // because a current row that is not selected is no choice.
    EXPECT_TRUE(deviceTable->currentIndex().isValid());
    EXPECT_FALSE(selectedDevice().has_value());
    // In discovery mode the rows are discovery results, so selecting one still yields no device.
    discoverMode = true;
    deviceTable->selectRow(0);
    EXPECT_FALSE(selectedDevice().has_value());
    // In discovery mode a poll cycle leaves the table alone.
    onRowsChanged();
    settle();
    EXPECT_TRUE(discoverMode);
    // Only an explicit `refreshTable` leaves discovery mode; a poll cycle does not.
    refreshTable();
    EXPECT_FALSE(discoverMode);
}

TEST_F(FleetWindow, LanguageSwitchRebuildsEveryText) {
    ASSERT_FALSE(buildTray().has_value());  // offscreen: no system tray, but the menu is made
    ASSERT_TRUE(trayIcon);
    tabWidget->setCurrentIndex(2);
    // A `QPointer` to the old tab widget turns null once the language switch deletes it, which
    // proves the pages were rebuilt, not just relabelled.
    QPointer<QTabWidget> before = tabWidget.data();
    switchLanguage("en");
    EXPECT_EQ(currentLang(), "en");
    EXPECT_TRUE(before.isNull());
    ASSERT_TRUE(tabWidget);
    // The rebuild keeps the tab that was open.
    EXPECT_EQ(tabWidget->currentIndex(), 2);
    EXPECT_EQ(mainWindow->windowTitle().toStdString(), "Kelvora Agent");
    EXPECT_EQ(statusLabel->text().toStdString(), "Connected — monitoring 2 printers, 2 machines");
    std::vector<std::string> buttons;
    for (auto* b : mainWindow->findChildren<QPushButton*>())
        if (b->parent() == mainWindow->centralWidget()) buttons.push_back(b->text().toStdString());
    EXPECT_EQ(buttons, (std::vector<std::string>{"Open dashboard", "Quit"}));
    std::vector<std::string> tabs;
    for (int i = 0; i < tabWidget->count(); ++i) tabs.push_back(tabText(i));
    EXPECT_EQ(tabs, (std::vector<std::string>{"Machines", "Jobs / Queue", "Requests", "Orders", "Materials",
                                               "Notifications", "Programs", "Settings"}));
    const char* titles[] = {"Device", "Status", "Agent type", "Address", "Remote"};
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(deviceModel->headerData(c, Qt::Horizontal).toString().toStdString(), titles[c]);
    // The new Machines page shows the same model; the agent's texts read in English, the
    // devices' names as the workshop gave them.
    EXPECT_EQ(deviceTable->model(), deviceModel.data());
    // State texts are the agent's own words and are translated. Device names are shown as
    // configured: "dosya bulunamadı" stays Turkish.
    EXPECT_EQ(cell(0, 1), "printing");
    EXPECT_EQ(cell(1, 1), "off");
    EXPECT_EQ(cell(3, 0), "dosya bulunamadı");
    EXPECT_EQ(cell(3, 1), "waiting…");
    EXPECT_EQ(requestsView.model->headerData(0, Qt::Horizontal).toString().toStdString(), "Title");
    // The chosen language is written to the saved configuration.
    EXPECT_NE(agent->savedConfig().find("\"language\": \"en\""), std::string::npos);

    auto* menu = trayIcon->contextMenu();
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> entries;
    // Separators are recorded as "-", so the expected list shows where each group ends.
    for (auto* a : menu->actions()) entries.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(entries, (std::vector<std::string>{"Open Kelvora Agent", "Find devices (printers and machines)",
                                                  "Automatic network scan", "Open dashboard",
                                                  "Scanning and labels (barcode)…", "Watch G-code folder…",
                                                  "Pair device…", "Settings…", "Language / Dil", "-",
                                                  "Diagnostics (connection test)", "Open log", "Check for updates",
                                                  "Automatic updates", "Version 1.0.26 (2026-12-11.2)", "-", "Quit"}));
    EXPECT_EQ(trayIcon->toolTip().toStdString(), "Kelvora Agent Version 1.0.26 (2026-12-11.2)");
    // The two language entries are found by object name. Only the active language's entry is
    // checked.
    auto* en = menu->findChild<QAction*>("lang.en");
    auto* tr = menu->findChild<QAction*>("lang.tr");
    ASSERT_TRUE(en && tr);
    EXPECT_TRUE(en->isChecked());
    EXPECT_FALSE(tr->isChecked());
    // The ticked entry again: the pages are rebuilt and the tick stays.
    before = tabWidget.data();
    // Triggering the entry that is already checked still rebuilds the pages (the pointer turns
    // null), and the check mark stays.
    en->trigger();
    EXPECT_TRUE(before.isNull());
    EXPECT_TRUE(en->isChecked());
    tr->trigger();
    EXPECT_EQ(mainWindow->windowTitle().toStdString(), "Kelvora Ajanı");
    EXPECT_TRUE(tr->isChecked());
    EXPECT_FALSE(en->isChecked());
    // After switching back, the menu has the same number of entries, so each rebuild replaces the
    // entries instead of adding to them.
    EXPECT_EQ(entries.size(), menu->actions().size());
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Kelvora Ajanı'nı aç");
}

TEST_F(FleetWindow, TrayMenuSwitchesAndQuits) {
    (void)buildTray();
    auto* menu = trayIcon->contextMenu();
    auto* autoScan = menu->findChild<QAction*>("tray.autoScan");
    auto* autoUpd = menu->findChild<QAction*>("tray.autoUpd");
    auto* version = menu->findChild<QAction*>("about.version");
    ASSERT_TRUE(autoScan && autoUpd && version);
    // Both automatic options start checked. The version entry is shown disabled, so it is only
    // informational.
    EXPECT_TRUE(autoScan->isChecked());
    EXPECT_TRUE(autoUpd->isChecked());
    EXPECT_FALSE(version->isEnabled());
    // Unticking automatic scan turns it off in the app and writes `"autoDiscover": false` to the
    // saved configuration.
    autoScan->trigger();
    EXPECT_FALSE(autoScan->isChecked());
    EXPECT_FALSE(desktopApp->autoDiscoverOn());
    EXPECT_NE(agent->savedConfig().find("\"autoDiscover\": false"), std::string::npos);
    // The automatic-update change is written to the run log with its new value.
    autoUpd->trigger();
    EXPECT_FALSE(desktopApp->autoUpdateOn());
    EXPECT_NE(agent->runLog().find("otomatik güncelleme: false"), std::string::npos);

    menu->findChild<QAction*>("tray.panel")->trigger();
    menu->findChild<QAction*>("tray.scan")->trigger();
    // Both entries open dashboard pages under the configured server, in the order they were
    // triggered.
    EXPECT_EQ(starter.opened(),
              (std::vector<std::string>{svc.origin() + "/dashboard/machines", svc.origin() + "/dashboard/scan"}));
    {
        // A text editor on the path: the log opens in it.
        peers::TempDir bin;
        // An executable script with a known text editor's name, put first on `PATH`, makes the log
        // open in that program with run.log as its one argument.
        std::string editor = bin.file("mousepad");
        ASSERT_TRUE(writeFileAtomic(editor, "#!/bin/sh\n", 0755).has_value());
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
        menu->findChild<QAction*>("tray.log")->trigger();
        // The log is opened by a task, so `settle` must run before `starter.started` is read.
        settle();  // the log opens from a task
        // `PATH` is restored before the asserts, so a failing assert cannot leave the temporary
        // directory on it.
        setenv("PATH", path.c_str(), 1);
        ASSERT_FALSE(starter.started.empty());
        EXPECT_EQ(starter.started.back().first, editor);
        EXPECT_EQ(starter.started.back().second, std::vector<std::string>{agent->dir.file("run.log")});
    }

    // Quit ends the message loop with code 0.
    QTimer::singleShot(0, [menu] { menu->findChild<QAction*>("tray.quit")->trigger(); });
    EXPECT_EQ(QApplication::exec(), 0);
}

namespace {

// A Marlin printer on a serial port and a GRBL machine behind its bridge, both on the test's peers.
class StreamingWindow : public UiFixture {
protected:
    std::string agentJson() override {
        // Neither device has a secret, and each `baseUrl` is its peer's own address, so streaming
        // talks to the test peers.
        const std::string printer = R"({"name": "Ender", "printerId": "p-ender", "agentType": "marlin", "baseUrl": ")" +
                                    marlin.address() + "\"}";
        const std::string machine =
            R"({"name": "Router", "machineId": "m-router", "agentType": "grbl", "baseUrl": ")" + grbl.address() + "\"}";
        return R"({"server": ")" + svc.origin() + R"(", "key": "ws_key_1", "printers": [)" + printer +
               R"(], "machines": [)" + machine + "]}";
    }
    // Both streams are cancelled and the test waits up to 30 s until no job runs, so nothing is
    // still streaming to the peers when the fixture is torn down.
    void TearDown() override {
        (void)grblRealtime("cancel", desktopApp->machinesSnapshot().at(0));
        (void)marlinControl("cancel", "", desktopApp->printersSnapshot().at(0));
        EXPECT_TRUE(waitFor([] { return marlinRunningJobs().empty() && !grblStreamRunning("m-router"); }, 30000));
        UiFixture::TearDown();
    }
    // Waits for the quit question; null when none came.
    static QMessageBox* quitQuestion() {
        // `box` is set inside the wait's condition. If no visible "quit.ask" box appears within 20
        // s, it may be null or hidden, and callers check for that.
        QMessageBox* box = nullptr;
        (void)waitFor([&] { return (box = mainWindow->findChild<QMessageBox*>("quit.ask")) && box->isVisible(); },
                      20000);
        return box;
    }
    // A 5 ms delay on each reply keeps a long file streaming while the quit question is asked and
    // answered.
    peers::FakeMarlin marlin{{.replyDelay = std::chrono::milliseconds(5)}};
    peers::FakeGrbl grbl{{.bannerOnConnect = false, .replyDelay = std::chrono::milliseconds(5)}};
};

}  // namespace

TEST_F(StreamingWindow, QuitAsksFirstWhileJobsStreamNamingTheirDevices) {
    (void)buildTray();
    std::string file;
    // 20000 short moves, with X cycling through 0–99, so both streams are still running for the
    // whole test.
    for (int i = 1; i <= 20000; ++i) file += "G1 X" + std::to_string(i % 100) + "\n";
    ASSERT_TRUE(marlinStartStream("job.gcode", file, desktopApp->printersSnapshot().at(0)));
    ASSERT_TRUE(grblStartStream("cut.nc", file, desktopApp->machinesSnapshot().at(0)));

    // The tray's Quit asks, naming both devices; No is the default, and No keeps the agent and its jobs.
    trayIcon->contextMenu()->findChild<QAction*>("tray.quit")->trigger();
    QMessageBox* box = quitQuestion();
    ASSERT_TRUE(box);
    const std::string text = box->text().toStdString();
    // The question lists each streaming device on its own "\n• name" line after the opening
    // sentence.
    EXPECT_TRUE(startsWith(text, "Şu cihazların işi ajandan akıyor")) << text;
    EXPECT_TRUE(contains(text, "\n• Ender")) << text;
    EXPECT_TRUE(contains(text, "\n• Router")) << text;
    // No is the default button, so Enter keeps the agent running.
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    box->button(QMessageBox::No)->click();
    EXPECT_TRUE(waitFor([] { return !mainWindow->findChild<QMessageBox*>("quit.ask"); }));
    // Answering No leaves both jobs streaming.
    EXPECT_TRUE(grblStreamRunning("m-router"));
    EXPECT_EQ(marlinRunningJobs().size(), 1u);

    // The window's Quit asks too, in the interface's language; Yes ends the message loop.
    switchLanguage("en");
    QPushButton* quit = nullptr;
    // The Quit button is found by its English text, since the language was just switched.
    for (auto* b : mainWindow->findChildren<QPushButton*>())
        if (b->text() == "Quit") quit = b;
    ASSERT_TRUE(quit);
    QTimer::singleShot(0, [quit] { quit->click(); });
    // Both timers are queued before `exec`. The second looks for the question raised by the first
    // one's click. It exits with 1 when none shows, so the test fails rather than hangs.
    QTimer::singleShot(0, [] {
        QMessageBox* yes = quitQuestion();
        if (!yes) return QApplication::exit(1);
        const std::string english = yes->text().toStdString();
        EXPECT_TRUE(startsWith(english, "These devices' jobs are streaming from the agent")) << english;
        EXPECT_TRUE(contains(english, "\n• Router")) << english;
        yes->button(QMessageBox::Yes)->click();
    });
    // Yes ends the message loop with 0.
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(FleetWindow, OpenBrowserKeepsLinksOnTheServer) {
    const std::string s = svc.origin();
    struct Case {
        std::string link, want;
    } cases[] = {
        {"", s + "/dashboard"},
        {"/dashboard/machines", s + "/dashboard/machines"},
        {"https://docs.example/a?b=1", "https://docs.example/a?b=1"},
        {"HTTP://Docs.Example/x", "HTTP://Docs.Example/x"},
        // Whatever is no web link stays a path under the server: it can never name another host.
        {"@evil.example/x", s + "/@evil.example/x"},
        {"evil.example", s + "/evil.example"},
        {"C:\\Windows\\x.exe", s + "/C:\\Windows\\x.exe"},
        {"file:///etc/passwd", s + "/file:///etc/passwd"},
        {"javascript:alert(1)", s + "/javascript:alert(1)"},
    };
    for (const auto& c : cases) {
        starter.clear();
        openBrowser(c.link);
        EXPECT_EQ(starter.opened(), std::vector<std::string>{c.want}) << c.link;
    }
    {
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        // The server is joined exactly as stored, so a trailing slash on it gives s +
        // "//dashboard".
        desktopApp->cfg.server = s + "/";
    }
    starter.clear();
    openBrowser("/dashboard");
    EXPECT_EQ(starter.opened(), std::vector<std::string>{s + "//dashboard"});
    starter.clear();
    // The central "Panelde aç" button opens the same joined dashboard link as
    // `openBrowser("/dashboard")`.
    QPushButton* panel = nullptr;
    for (auto* b : mainWindow->centralWidget()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        if (b->text() == "Panelde aç") panel = b;
    ASSERT_NE(panel, nullptr);
    panel->click();
    EXPECT_EQ(starter.opened(), std::vector<std::string>{s + "//dashboard"});
}

TEST_F(FleetWindow, CloseAndMinimiseHideOnlyWithATray) {
    mainWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow.data()));
    // Without a tray, hiding the window would leave no way back to it, so close and minimise both
    // keep it visible.
    setTrayProbe([] { return false; });
    userClose(mainWindow.data());
    QApplication::processEvents();
    EXPECT_TRUE(mainWindow->isVisible()) << "without a tray the window must stay reachable";
    mainWindow->showMinimized();
    QTest::qWait(50);
    EXPECT_TRUE(mainWindow->isVisible());
    std::string log = agent->runLog();
    size_t first = log.find("sistem tepsisi yok");
    ASSERT_NE(first, std::string::npos);
    // Two attempts, a close and a minimise, yet "sistem tepsisi yok" appears once in the run log.
    EXPECT_EQ(log.find("sistem tepsisi yok", first + 1), std::string::npos) << "logged once";

    // `showWindow` also un-minimises, which the next check relies on.
    showWindow();
    EXPECT_FALSE(mainWindow->isMinimized());
    setTrayProbe([] { return true; });
    userClose(mainWindow.data());
    // With a tray, the close box only hides the window; the object survives, and `showWindow`
    // brings it back.
    ASSERT_TRUE(waitFor([&] { return !mainWindow->isVisible(); }));
    EXPECT_TRUE(mainWindow);  // hidden, not gone
    showWindow();
    EXPECT_TRUE(mainWindow->isVisible());
    mainWindow->showMinimized();
    // With a tray, minimising hides the window as well.
    ASSERT_TRUE(waitFor([&] { return !mainWindow->isVisible(); }));
    showWindow();
    EXPECT_TRUE(mainWindow->isVisible());
    EXPECT_FALSE(mainWindow->isMinimized());
    // Any other close goes ahead.
    mainWindow->close();
    EXPECT_FALSE(mainWindow->isVisible());
}

TEST_F(FleetWindow, TabsAndTheSettingsPage) {
    ASSERT_EQ(tabWidget->count(), 8);
    EXPECT_EQ(tabWidget->widget(0), machinesPage.data());
    EXPECT_EQ(tabWidget->widget(7), settingsPage.data());
    std::vector<std::string> labels;
    // The Settings page holds exactly these two labels and four buttons, in this order.
    for (auto* l : settingsPage->findChildren<QLabel*>()) labels.push_back(l->text().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"Kelvora Ajanı — Sürüm 1.0.26 (2026-12-11.2)",
                                                 "Diğer seçenekler (otomatik tarama, G-code klasörü, otomatik "
                                                 "güncelleme) tepsi menüsündedir."}));
    std::vector<std::string> buttons;
    for (auto* b : settingsPage->findChildren<QPushButton*>()) buttons.push_back(b->text().toStdString());
    EXPECT_EQ(buttons, (std::vector<std::string>{"Bağlantı / cihaz eşleştirme…", "Tanılama (bağlantı testi)",
                                                  "Günlüğü aç", "Güncellemeleri denetle"}));
    struct Page {
        // Each list page bundles `page`, `tv`, `model` and `info`; here only `tv` and `model` are
        // checked against the expected titles and widths.
        listView* view;
        std::vector<std::string> cols;
        std::vector<int> widths;
    } pages[] = {
        {&requestsView, {"Başlık", "Hizmet", "Şehir", "Durum", "Tarih"}, {280, 110, 110, 110, 100}},
        {&ordersView, {"No", "Başlık", "Hizmet", "Durum", "Tarih"}, {100, 260, 110, 130, 100}},
        {&materialsView, {"Malzeme", "Kalan", "Uyarı"}, {320, 110, 120}},
        {&notificationsView, {"", "Başlık", "Mesaj", "Tarih"}, {70, 220, 380, 100}},
        {&programsView, {"Program", "Tür", "Sürüm", "Entegrasyon", "Konum"}, {200, 130, 90, 120, 300}},
    };
    for (const auto& p : pages) {
        ASSERT_TRUE(p.view->tv);
        ASSERT_EQ(p.view->model->columnCount(), static_cast<int>(p.cols.size()));
        for (size_t c = 0; c < p.cols.size(); ++c) {
            EXPECT_EQ(p.view->model->headerData(static_cast<int>(c), Qt::Horizontal).toString().toStdString(),
                      p.cols[c]);
            EXPECT_EQ(p.view->tv->horizontalHeader()->sectionSize(static_cast<int>(c)), p.widths[c]);
        }
    }
    // The Jobs page exists with its title; its tables come with the jobs page itself.
    EXPECT_TRUE(filesView.page);
    EXPECT_EQ(tabWidget->widget(1), filesView.page.data());

    starter.clear();
    // Buttons are found by object name, so the clicks do not depend on the interface language.
    for (auto* b : requestsView.page->findChildren<QPushButton*>())
        if (b->objectName() == "r.all") b->click();
    for (auto* b : materialsView.page->findChildren<QPushButton*>())
        if (b->objectName() == "btn.panel") b->click();
    EXPECT_EQ(starter.opened(), (std::vector<std::string>{svc.origin() + "/dashboard/requests",
                                                           svc.origin() + "/dashboard/materials"}));
    // Opening the Jobs page fetches the summary.
    svc.clearRequests();
    tabWidget->setCurrentIndex(1);
    EXPECT_TRUE(svc.waitFor("GET", "/api/agent/app/summary", 1));
}

TEST_F(FleetWindow, LoaderFailureTextsFromTheService) {
    // An HTML error body: the failure text names only the HTTP status, not the body.
    svc.on("GET", "/api/agent/app/requests", peers::Reply::text("<html>", 500, "text/html"));
    auto fetch = [] { return FetchRequests(*desktopApp); };
    bool applied = false;
    // `loadAsync` runs `fetch` in the background. On failure it writes "Yüklenemedi: …" to
    // `view->info` and never calls the apply callback; on success it passes the fetched value to
    // it.
    loadAsync<std::vector<AppRequest>>(&requestsView, fetch, [&](std::vector<AppRequest>) { applied = true; });
    ASSERT_TRUE(waitFor([&] { return requestsView.info->text().startsWith("Yüklenemedi"); }));
    EXPECT_EQ(requestsView.info->text().toStdString(), "Yüklenemedi: sunucu HTTP 500");
    EXPECT_FALSE(applied);
    // `setLang` switches the text language, so the next failure message is in English.
    setLang("en");
    loadAsync<std::vector<AppRequest>>(&requestsView, fetch, [&](std::vector<AppRequest>) { applied = true; });
    ASSERT_TRUE(waitFor([&] { return requestsView.info->text().startsWith("Could not"); }));
    EXPECT_EQ(requestsView.info->text().toStdString(), "Could not load: server HTTP 500");
    // A good reply with one item: the apply callback receives one request.
    svc.on("GET", "/api/agent/app/requests", peers::Reply::json({{"ok", true}, {"items", Json::array({{{"id", "r1"}}})}}));
    size_t got = 0;
    loadAsync<std::vector<AppRequest>>(&requestsView, fetch, [&](std::vector<AppRequest> r) { got = r.size(); });
    ASSERT_TRUE(waitFor([&] { return got == 1; }));
}

TEST_F(FreshWindow, LoaderWithoutKeyAsksToPairFirst) {
    auto fetch = [] { return FetchRequests(*desktopApp); };
    loadAsync<std::vector<AppRequest>>(&requestsView, fetch, [](std::vector<AppRequest>) {});
    ASSERT_TRUE(waitFor([&] { return requestsView.info->text().startsWith("Yüklenemedi"); }));
    // Without a key, no request is sent at all; the page asks the person to pair the device first.
    EXPECT_EQ(requestsView.info->text().toStdString(), "Yüklenemedi: önce cihazı eşleştir");
    EXPECT_EQ(svc.count("GET", "/api/agent/app/requests"), 0u);
}

TEST_F(FleetWindow, HiddenWindowRedrawsTheTableButFetchesNoSummary) {
    settle();
    svc.clearRequests();
    // A hidden window still takes poll cycles: the table changes, but no summary is fetched.
    mainWindow->hide();
    {
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        desktopApp->cfg.lastState["m2"] = "error";
    }
    onRowsChanged();
    // m2 is row 3; its new "error" state shows translated as "hata".
    ASSERT_TRUE(waitFor([&] { return cell(3, 1) == "hata"; }));
    settle();
    EXPECT_EQ(svc.count("GET", "/api/agent/app/summary"), 0u);
    mainWindow->show();
    // Once shown again, the next cycle fetches the summary.
    onRowsChanged();
    EXPECT_TRUE(waitFor([&] { return svc.count("GET", "/api/agent/app/summary") >= 1; }));
}

TEST_F(FleetWindow, ExitForUpdateRemovesTheTrayIcon) {
    (void)buildTray();
    ASSERT_TRUE(trayIcon);
    std::atomic<bool> done{false};
    // The exit step runs on another thread while `waitFor` keeps the interface thread serving, so
    // work the step hands to that thread can run.
    std::thread t([&] {
        exitForUpdateStep();
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    t.join();
    // `trayIcon` is a guarded pointer, so it reads null once the step has removed the tray icon.
    EXPECT_FALSE(trayIcon);
}

TEST_F(FleetWindow, CancellingTheFolderDialogAsksBeforeStoppingTheWatch) {
    (void)buildTray();
    auto* watch = trayIcon->contextMenu()->findChild<QAction*>("tray.watch");
    ASSERT_NE(watch, nullptr);
    // Nothing watched: a cancelled dialog does nothing more.
    bool asked = false;
    // `whenModal` answers the next modal dialog: here the folder chooser is cancelled.
    whenModal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    watch->trigger();
    // With nothing watched, no message box may appear within 300 ms of cancelling; the 400 ms wait
    // covers that window.
    whenBox([&](QWidget*) { asked = true; }, 300);
    QTest::qWait(400);
    EXPECT_FALSE(asked);

    {
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        desktopApp->cfg.watchFolder = "/srv/gcode";
    }
    std::string title, text;
    whenModal([&](QWidget* w) {
        EXPECT_EQ(w->windowTitle().toStdString(),
                  "Dilimleyicinin G-code kaydettiği klasörü seç (iptal: izlemeyi kapat)");
        // The box handler is registered before `reject`, so it is in place when cancelling raises
        // the question.
        whenBox([&](QWidget* b) {
            auto* box = qobject_cast<QMessageBox*>(b);
            title = box->windowTitle().toStdString();
            text = box->text().toStdString();
            // Answering No keeps the watch on /srv/gcode.
            box->button(QMessageBox::No)->click();
        });
        qobject_cast<QDialog*>(w)->reject();
    });
    watch->trigger();
    EXPECT_EQ(title, "G-code klasörü");
    // The question names the watched folder on its own line.
    EXPECT_EQ(text, "İzleme kapatılsın mı?\n/srv/gcode");
}

namespace {

// Counts the paint events a widget receives.
class PaintCount : public QObject {
public:
    // Counting starts at construction, and the filter is removed on destruction.
    explicit PaintCount(QWidget* w) : w_(w) { w->installEventFilter(this); }
    ~PaintCount() override {
        if (w_) w_->removeEventFilter(this);
    }
    int paints = 0;

protected:
    // Returning false lets every paint event through; this filter only counts them.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }

private:
    // A guarded pointer, so the destructor skips removing the filter if the widget is already
    // gone.
    QPointer<QWidget> w_;
};

// What the device model told its views.
struct ModelSignals {
    // One spy per model signal a view would react to: reset, cell changes, row inserts and
    // removals, and layout changes.
    explicit ModelSignals(QAbstractItemModel* m)
        : reset(m, &QAbstractItemModel::modelReset),
          changed(m, &QAbstractItemModel::dataChanged),
          inserted(m, &QAbstractItemModel::rowsInserted),
          removed(m, &QAbstractItemModel::rowsRemoved),
          layout(m, &QAbstractItemModel::layoutChanged) {}
    QSignalSpy reset, changed, inserted, removed, layout;
};

// Each selected row is mapped through `rowDevices`, then the list is sorted by id, so the result
// does not depend on selection order. For example, m1 and p1 sort to m1, p1.
std::vector<devRef> selectedDevices() {
    std::vector<devRef> out;
    for (const auto& i : deviceTable->selectionModel()->selectedRows()) out.push_back(rowDevices[size_t(i.row())]);
    std::sort(out.begin(), out.end(), [](const devRef& a, const devRef& b) { return a.id < b.id; });
    return out;
}

}  // namespace

// The interface's part of a poll cycle on a shown window: with nothing changed the table, the
// tab titles and the status line are left alone; a changed state redraws only its cells; added
// and removed devices come and go without a reset, and the chosen devices stay chosen.
TEST_F(FleetWindow, APollCycleRedrawsOnlyWhatChanged) {
    svc.on("GET", "/api/agent/app/summary",
           peers::Reply::json({{"ok", true},
                               {"counts", {{"openRequests", 3}, {"unreadNotifications", 2}, {"queued", 1}}},
                               {"devices", Json::array({{{"id", "p1"}, {"control", true}, {"upload", true}}})}}));
    mainWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow));
    // Row 2 (m1) becomes current and selected; row 0 (p1) is then added to the selection.
    deviceTable->selectRow(2);
    deviceTable->selectionModel()->select(deviceModel->index(0, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(selectedDevice(), (devRef{"machine", "m1"}));
    const std::vector<devRef> chosen = {{"machine", "m1"}, {"printer", "p1"}};
    ASSERT_EQ(selectedDevices(), chosen);

    size_t fetched = svc.count("GET", "/api/agent/app/summary");
    // A cycle calls the hook, then waits for one more summary request than before, since a shown
    // window fetches every cycle. `settle` then lets the results land.
    auto cycle = [&] {
        onRowsChanged();
        ASSERT_TRUE(waitFor([&] { return svc.count("GET", "/api/agent/app/summary") > fetched; }));
        fetched = svc.count("GET", "/api/agent/app/summary");
        settle();
    };
    // The first cycle brings the summary: counters and the remote column change once.
    cycle();
    ASSERT_EQ(tabText(2), "Talepler (3)");
    ASSERT_EQ(cell(0, 4), "Tam (gönder + kontrol)");
    // Whatever the first cycle changed is painted before counting starts.
    QTest::qWait(300);

    ModelSignals sig(deviceModel);
    PaintCount table(deviceTable->viewport()), tabs(tabWidget->tabBar()), status(statusLabel);
    // Three cycles with nothing changed must emit no model signal and cause no paint on the table,
    // the tab bar or the status label.
    for (int i = 0; i < 3; ++i) cycle();
    QTest::qWait(300);  // time for a repaint to come, had one been asked for
    EXPECT_EQ(sig.reset.count(), 0);
    EXPECT_EQ(sig.changed.count(), 0);
    EXPECT_EQ(sig.inserted.count() + sig.removed.count() + sig.layout.count(), 0);
    EXPECT_EQ(table.paints, 0);
    EXPECT_EQ(tabs.paints, 0);
    EXPECT_EQ(status.paints, 0);
    EXPECT_EQ(selectedDevices(), chosen);

    // One state changes: its one cell is redrawn, and only that.
    {
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        // Only m1's state changes, so exactly one `dataChanged` is expected, covering the single
        // cell at row 2, column 1.
        desktopApp->cfg.lastState["m1"] = "idle";
    }
    cycle();
    EXPECT_EQ(cell(2, 1), "boşta");
    EXPECT_EQ(sig.reset.count(), 0);
    ASSERT_EQ(sig.changed.count(), 1);
    auto from = sig.changed[0][0].value<QModelIndex>(), to = sig.changed[0][1].value<QModelIndex>();
    EXPECT_EQ(std::make_pair(from.row(), from.column()), std::make_pair(2, 1));
    EXPECT_EQ(std::make_pair(to.row(), to.column()), std::make_pair(2, 1));
    // The changed cell must still reach the screen.
    EXPECT_TRUE(waitFor([&] { return table.paints > 0; })) << "a changed cell is painted";
    EXPECT_EQ(selectedDevices(), chosen);
    EXPECT_EQ(selectedDevice(), (devRef{"machine", "m1"}));

    // A printer is added and a machine goes: rows come and go, the chosen devices stay chosen.
    sig.changed.clear();
    {
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        PrinterSetting p;
        p.name = "Voron";
        p.printerId = "p3";
        p.secret = "s5";
        p.agentType = "moonraker";
        p.baseUrl = "http://127.0.0.6";
        // The new printer has no last state, so it shows "bekleniyor…".
        desktopApp->cfg.printers.push_back(p);
        // Removing the last machine (m2) and adding p3 must cause one row insert and one row
        // removal, with no reset and no cell changes.
        desktopApp->cfg.machines.pop_back();
    }
    cycle();
    EXPECT_EQ(sig.reset.count(), 0);
    EXPECT_EQ(sig.inserted.count(), 1);
    EXPECT_EQ(sig.removed.count(), 1);
    EXPECT_EQ(sig.changed.count(), 0);
    // Printers still come before machines, so p3 lands at row 2, ahead of m1.
    EXPECT_EQ(rowDevices,
              (std::vector<devRef>{{"printer", "p1"}, {"printer", "p2"}, {"printer", "p3"}, {"machine", "m1"}}));
    std::vector<std::string> names, states;
    for (int r = 0; r < deviceModel->RowCount(); ++r) {
        names.push_back(cell(r, 0));
        states.push_back(cell(r, 1));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Prusa", "Ender", "Voron", "CNC"}));
    EXPECT_EQ(states, (std::vector<std::string>{"yazdırıyor", "kapalı", "bekleniyor…", "boşta"}));
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 3 yazıcı, 1 makine izleniyor");
    EXPECT_EQ(selectedDevices(), chosen);
    EXPECT_EQ(selectedDevice(), (devRef{"machine", "m1"}));

    // Devices in a new order: the table is filled again, the choice still follows the devices.
    {
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        // Swapping the first and third printers reorders the rows; the selected devices must stay
        // selected at their new rows.
        std::swap(desktopApp->cfg.printers[0], desktopApp->cfg.printers[2]);
    }
    cycle();
    EXPECT_EQ(cell(0, 0), "Voron");
    EXPECT_EQ(cell(2, 0), "Prusa");
    EXPECT_EQ(selectedDevices(), chosen);
    EXPECT_EQ(selectedDevice(), (devRef{"machine", "m1"}));
}

TEST_F(FreshWindow, DiagnosticsRunOneAtATimeAnnouncedAndTheAgentsOwnFilesOpenWithoutAnEditor) {
    std::mutex mu;
    std::vector<std::string> balloons;
    // `notice` is silenced and balloons go to the toast handler, so the test can check that the
    // report was announced exactly once.
    desktopApp->notice = [](const std::string&, const std::string&, const std::string&) {};
    setToastHandler([&](const std::string& title, const std::string& message) -> Status {
        std::lock_guard<std::mutex> lock(mu);
        balloons.push_back(title + " — " + message);
        return {};
    });
    // The service test of the report answers slowly, so the report is still running below.
    svc.on("GET", "/api/agent/version",
           peers::Reply::slow(std::chrono::milliseconds(1500),
                              peers::Reply::json({{"ok", true}, {"latest", "2026-12-11.2"}})));
    (void)buildTray();
    // The tray menu is a child of the main window; its diagnostics action and the Settings button
    // share the object name "tray.diag".
    auto* menu = mainWindow->findChild<QMenu*>("trayMenu");
    ASSERT_TRUE(menu);
    QAction* trayDiag = menu->findChild<QAction*>("tray.diag");
    QPushButton* diag = settingsPage->findChild<QPushButton*>("tray.diag");
    ASSERT_TRUE(trayDiag && diag);
    // A minimal desktop: none of the known text editors.
    peers::TempDir empty;
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // `PATH` points at an empty directory, so no text editor can be found, and files go to the
    // desktop opener that `starter.opened` records.
    setenv("PATH", empty.path().c_str(), 1);

    // Both entry points are disabled while the report runs.
    diag->click();
    EXPECT_FALSE(diag->isEnabled()) << "the button shows that the report is running";
    EXPECT_FALSE(trayDiag->isEnabled());
    // A second request while one runs starts nothing: the version endpoint is hit only once.
    runDiagnosticsTask();  // a second press, from wherever it comes, runs nothing
    // The interface thread keeps serving meanwhile: the announcement waits for it.
    ASSERT_TRUE(waitFor([&] { return svc.count("GET", "/api/agent/version") >= 1; }, 30000));
    settle();
    // The report is opened only once it has finished, after which both entry points are enabled
    // again.
    ASSERT_TRUE(waitFor([&] { return !starter.opened().empty(); }, 30000));
    settle();
    EXPECT_EQ(svc.count("GET", "/api/agent/version"), 1u) << "one report, not two";
    EXPECT_TRUE(diag->isEnabled());
    EXPECT_TRUE(trayDiag->isEnabled());
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(balloons, std::vector<std::string>{"Tanılama — Sunucu ve cihaz bağlantıları test ediliyor…"});
    }
    EXPECT_EQ(starter.opened(), std::vector<std::string>{agent->dir.file("diagnostics.txt")});

    starter.clear();
    settingsPage->findChild<QPushButton*>("tray.log")->click();
    settle();
    EXPECT_EQ(starter.opened(), std::vector<std::string>{agent->dir.file("run.log")});

    // The desktop has no program for text files: its opener says so at once, and the window
    // names the file so that the person can open it another way.
    {
        std::lock_guard<std::mutex> lock(starter.mu);
        // An opener exit code of 3 means the desktop could not open the file, so the window must
        // say so and show the path.
        starter.openerExit = 3;
    }
    struct Seen {
        std::string title, text;
    };
    // `nextBox` registers a handler for the next message box that records its title and text, then
    // presses OK.
    auto nextBox = [](Seen* seen) {
        whenBox([seen](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            *seen = {box->windowTitle().toStdString(), box->text().toStdString()};
            box->button(QMessageBox::Ok)->click();
        });
    };
    Seen log, report;
    nextBox(&log);
    settingsPage->findChild<QPushButton*>("tray.log")->click();
    ASSERT_TRUE(waitFor([&] { return !log.title.empty(); }, 10000));
    EXPECT_EQ(log.title, "Günlüğü aç");
    EXPECT_EQ(log.text, "Bu dosyayı gösterecek bir program başlatılamadı. Dosya şurada:\n" + agent->dir.file("run.log"));
    // The fast reply lets the second report finish quickly.
    svc.on("GET", "/api/agent/version", peers::Reply::json({{"ok", true}, {"latest", "2026-12-11.2"}}));
    nextBox(&report);
    diag->click();
    ASSERT_TRUE(waitFor([&] { return !report.title.empty(); }, 30000));
    EXPECT_EQ(report.title, "Tanılama");
    EXPECT_EQ(report.text,
              "Bu dosyayı gösterecek bir program başlatılamadı. Dosya şurada:\n" + agent->dir.file("diagnostics.txt"));
    settle();
    // The run log also records the failure, naming the file and xdg-open, the opener that was
    // tried.
    EXPECT_NE(agent->runLog().find("dosya açılamadı (" + agent->dir.file("run.log") + "): xdg-open"),
              std::string::npos);
    // `PATH` is restored at the end; the earlier fatal asserts could stop the test before reaching
    // this line.
    setenv("PATH", path.c_str(), 1);
}
