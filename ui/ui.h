#pragma once

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTableView>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/records.h"
#include "service/app_records.h"
#include "ui/plain_model.h"
#include "ui/ui_common.h"
#include "ui/ui_thread.h"

namespace kelvora {

class DesktopApp;

// The application object. An exception that escapes an event handler ends the process through
// the last-resort handler ("PANIC: ...", code 2) instead of unwinding through Qt.
class AgentApplication : public QApplication {
public:
    AgentApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// The device behind one row of the device table.
struct devRef {
    std::string target;  // "printer" or "machine"
    std::string id;
    bool operator==(const devRef&) const = default;
};

// Interface state; touched only on the interface thread.
extern QPointer<QLabel> statusLabel;
extern QPointer<plainModel> deviceModel;
extern QPointer<QTableView> deviceTable;
extern std::vector<devRef> rowDevices;
extern bool discoverMode;
extern std::vector<DiscoverEntry> discovered;
extern QPointer<QSystemTrayIcon> trayIcon;

// The main window, made hidden; an error makes start-up end with code 1.
Status buildMainWindow();
// Fills the device table with the configured devices (keeping the user's selected devices
// selected) and leaves discovery mode; refreshes the status line.
void refreshTable();
std::string statusText();
void showStatusLabel();
// Brings the main window back from the tray, restored.
void showWindow();
// "tr" or "en": stores the language and switches every visible text.
void switchLanguage(const std::string& code);
// Opens a dashboard path or a web link in the default browser; any thread.
void openBrowser(const std::string& link);
// Runs fn once and again after every language change.
void onLang(std::function<void()> fn);
// The device of the device table's current row, only while that row is selected and the
// table shows the configured devices.
std::optional<devRef> selectedDevice();
// Ends the application's message loop; start-up then ends every running stream, logs and ends
// the process.
void quitApp(int code = 0);
// The tray's and the window's Quit: while jobs stream from the agent, a Yes/No box names the
// devices whose jobs quitting would end, and only Yes quits.
void askQuit();

// Whether the desktop has a system tray now. Without one the window is never hidden, so the
// agent cannot become unreachable.
bool trayAvailable();
// Tests stand in for the desktop's tray with their own answer; an empty probe restores the
// toolkit's.
void setTrayProbe(std::function<bool()> probe);

// The callbacks that start-up installs on the agent object (called from tasks).
void onRowsChanged();
void exitForUpdateStep();

// The program icon: "icon.ico" written into the configuration folder and loaded from there.
Result<QIcon> fetchIcon();
// Creates the tray icon with its menu and shows it.
Status buildTray();
// Shows a notification: a balloon that respects quiet hours and remembers its link. Called
// only from tasks; it never touches a widget itself.
void notify(DesktopApp& app, const std::string& title, const std::string& message, const std::string& link);
// The tray balloon's click: opens the last notification's link.
void onBalloonClicked();

// The settings and pairing dialog, modal over the main window.
void showSettings();

// The tab pages (ui_pages.cpp).
QTabWidget* buildTabs();
void rebuildTabs();
void onTabChanged();
void refreshSummary();
// The diagnostics report from the tray or the Settings page: one at a time (the entries of
// "tray.diag" are disabled while it runs), announced by a balloon, then opened.
void runDiagnosticsTask();
// refreshSummary whose outcome, success or failure, is handed to after on the interface thread;
// false (and nothing fetched) without a key.
bool fetchSummaryThen(std::function<void(const Status&)> after);
// The summary's record of a device id and whether the summary lists it.
std::pair<AppDevice, bool> capsFor(const std::string& id);
std::string remoteLabel(const std::string& id);

}  // namespace kelvora
