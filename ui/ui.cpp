// The main window, its device table and status line, the language switch, links, the tray icon
// with its menu, and notifications.
#include "ui/ui.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/core.h"
#include "app/startup.h"
#include "app/version.h"
#include "base/fileutil.h"
#include "base/format.h"
#include "base/redact.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "service/diagnostics.h"
#include "service/update.h"
#include "ui/balloon.h"
#include "ui/icon.h"
#include "ui/ui_common.h"
#include "ui/ui_discover.h"
#include "ui/ui_pages.h"

namespace kelvora {

QPointer<QLabel> statusLabel;
QPointer<plainModel> deviceModel;
QPointer<QTableView> deviceTable;
std::vector<devRef> rowDevices;
bool discoverMode = false;
std::vector<DiscoverEntry> discovered;
QPointer<QSystemTrayIcon> trayIcon;

namespace {

std::vector<std::function<void()>> langHooks;
QPointer<QVBoxLayout> windowLayout;
QPointer<QPushButton> panelButton, quitButton;
QPointer<DesktopNotifier> desktopNotifier;
QPointer<Balloon> lastBalloon;
std::atomic<bool> trayMissingLogged{false};

// The one missing-tray line of a run.
void noteTrayMissing() {
    if (!trayMissingLogged.exchange(true)) logf("sistem tepsisi yok — pencere gizlenmeyecek");
}

class MainWindow : public QMainWindow {
public:
    MainWindow() = default;

protected:
    // The user's close hides the window; any other close goes ahead.
    void closeEvent(QCloseEvent* e) override {
        if (!e->spontaneous()) {
            e->accept();
            return;
        }
        e->ignore();
        if (!trayAvailable()) {
            noteTrayMissing();
            return;
        }
        hide();
    }

    // A minimised agent lives only in the tray.
    void changeEvent(QEvent* e) override {
        QMainWindow::changeEvent(e);
        if (e->type() != QEvent::WindowStateChange || !isMinimized()) return;
        if (!trayAvailable()) {
            noteTrayMissing();
            return;
        }
        QTimer::singleShot(0, this, [this] {
            if (isMinimized()) hide();
        });
    }
};

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A link that is not http(s) is a path under the server origin; the leading "/" keeps any
// text from becoming part of the origin's host.
std::string underServer(const std::string& server, const std::string& path) {
    if (startsWith(path, "/")) return server + path;
    return server + "/" + path;
}

bool isWebLink(const std::string& s) { return hasPrefixFold(s, "http://") || hasPrefixFold(s, "https://"); }

std::string stateTextOf(const std::string& secret, const std::string& id) {
    if (secret.empty()) return T("state.off");
    return desktopApp->lastStateLabel(id);
}

void relabelWindow() {
    if (!mainWindow) return;
    mainWindow->setWindowTitle(qs(T("app.name")));
    if (panelButton) panelButton->setText(qs(T("btn.panel")));
    if (quitButton) quitButton->setText(qs(T("btn.quit")));
    if (deviceModel) {
        const char* keys[] = {"col.device", "col.status", "col.agentType", "col.address", "col.remote"};
        for (int i = 0; i < 5 && i < deviceModel->columnCount(); ++i) deviceModel->setTitle(i, T(keys[i]));
    }
    refreshSummary();
}

// The balloon beside the tray icon.
Status trayBalloon(const QString& title, const QString& message, bool infoIcon) {
    if (!trayIcon || !trayIcon->isVisible() || !trayAvailable()) return fail("sistem tepsisi yok");
    if (lastBalloon) lastBalloon->close();
    auto* b = new Balloon(title, message, infoIcon, trayIcon->icon());
    QObject::connect(b, &Balloon::clicked, qApp, &onBalloonClicked);
    b->popUp(trayIcon->geometry(), 10000);
    lastBalloon = b;
    return {};
}

// Through the desktop's notification service, or the tray balloon when it has none or does not
// answer in time. Returns at once: the bus is never waited for on the interface thread.
Status showBalloon(const std::string& title, const std::string& message, bool infoIcon) {
    if (!desktopNotifier) {
        desktopNotifier = new DesktopNotifier(qApp);
        QObject::connect(desktopNotifier.data(), &DesktopNotifier::clicked, qApp, &onBalloonClicked);
    }
    if (!desktopNotifier->usable()) return trayBalloon(qs(title), qs(message), infoIcon);
    desktopNotifier->show(qs(title), qs(message), infoIcon, [t = qs(title), m = qs(message), infoIcon] {
        (void)trayBalloon(t, m, infoIcon);
    });
    return {};
}

// One Yes/No question of the command dispatch. Its box is shown without an event loop of its
// own, so that several can be open at once and each ends by itself: answered, closed, or taken
// back by its asker (the box then closes as a No).
struct YesNoAsk {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
    QPointer<QMessageBox> box;  // touched only on the interface thread

    void settle(bool yes) {
        std::lock_guard<std::mutex> l(mu);
        if (!answer) answer = yes;
        cv.notify_all();
    }
    bool settled() {
        std::lock_guard<std::mutex> l(mu);
        return answer.has_value();
    }
    bool wait() {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return answer.has_value(); });
        return *answer;
    }
};

// Shows the box of a question on the interface thread; No is the default.
void openYesNo(const std::shared_ptr<YesNoAsk>& ask, const std::string& title, const std::string& message) {
    if (ask->settled()) return;  // taken back before the interface got to it
    auto* box = new QMessageBox(QMessageBox::Question, qs(title), qs(message), QMessageBox::Yes | QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(box, &QDialog::finished, box,
                     [ask, box](int) { ask->settle(box->clickedButton() == box->button(QMessageBox::Yes)); });
    ask->box = box;
    box->show();
    box->raise();
    box->activateWindow();
}

bool askYesNo(const std::string& title, const std::string& message, ConfirmWithdrawal& withdrawal) {
    auto ask = std::make_shared<YesNoAsk>();
    withdrawal.setCloser([ask] {
        ask->settle(false);
        postToUi([ask] {
            if (ask->box) ask->box->done(QMessageBox::No);
        });
    });
    if (onUiThread()) {
        openYesNo(ask, title, message);
        if (ask->box) {
            QEventLoop loop;
            QObject::connect(ask->box.data(), &QDialog::finished, &loop, &QEventLoop::quit);
            if (!ask->settled()) loop.exec();
        }
    } else {
        postToUi([ask, title, message] { openYesNo(ask, title, message); });
    }
    const bool yes = ask->wait();
    withdrawal.clearCloser();
    return yes;
}

void installDesktopHandlers() {
    setConfirmHandler(askYesNo);
    setToastHandler([](const std::string& title, const std::string& message) -> Status {
        // A step the task has given up on shows nothing: the task's own fallback shows the notice.
        auto shown = callOnUi<Status>(
            [title, message]() -> Status {
                if (!mainWindow || !trayIcon) return fail(kInvalidWindowHandle);
                return showBalloon(title, message, true);
            },
            kUiAnswerLimit, LateStep::Dropped);
        if (!shown) return fail("arayüz yanıt vermedi");
        return *shown;
    });
}

void keepSelection(const std::vector<devRef>& before, const std::set<size_t>& chosen, std::optional<size_t> current,
                   bool carry) {
    if (!deviceTable || !deviceTable->selectionModel() || !carry) return;
    auto* sel = deviceTable->selectionModel();
    std::optional<devRef> cur;
    if (current && *current < before.size()) cur = before[*current];
    std::vector<devRef> wanted;
    for (size_t r : chosen)
        if (r < before.size()) wanted.push_back(before[r]);
    QItemSelection again;
    for (size_t r = 0; r < rowDevices.size(); ++r) {
        for (const auto& w : wanted) {
            if (rowDevices[r] == w) {
                QModelIndex i = deviceModel->index(static_cast<int>(r), 0);
                again.select(i, i);
                break;
            }
        }
    }
    sel->select(again, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    if (cur) {
        for (size_t r = 0; r < rowDevices.size(); ++r) {
            if (rowDevices[r] == *cur) {
                sel->setCurrentIndex(deviceModel->index(static_cast<int>(r), 0), QItemSelectionModel::NoUpdate);
                break;
            }
        }
    }
}

// Brings the device table from the devices `before` to `after` (with their rows) in place:
// devices that went leave, new ones come in at their place, and only changed cells are redrawn,
// so the selection stays with its devices and an unchanged cycle redraws nothing. False, with
// the model untouched, when the order of the kept devices changed or a device is listed twice:
// only a reset shows that.
bool updateRowsInPlace(const std::vector<devRef>& before, const std::vector<devRef>& after,
                       std::vector<rowEntry>& rows) {
    if (!deviceModel || static_cast<size_t>(deviceModel->RowCount()) != before.size()) return false;
    using Key = std::pair<std::string, std::string>;
    std::set<Key> was, now;
    for (const auto& d : before)
        if (!was.insert({d.target, d.id}).second) return false;
    for (const auto& d : after)
        if (!now.insert({d.target, d.id}).second) return false;
    std::vector<devRef> kept, keptAfter;
    for (const auto& d : before)
        if (now.count({d.target, d.id})) kept.push_back(d);
    for (const auto& d : after)
        if (was.count({d.target, d.id})) keptAfter.push_back(d);
    if (kept != keptAfter) return false;

    for (size_t i = before.size(); i-- > 0;)
        if (!now.count({before[i].target, before[i].id})) deviceModel->RemoveRow(static_cast<int>(i));
    for (size_t i = 0; i < after.size(); ++i) {
        if (i < kept.size() && kept[i] == after[i]) continue;
        deviceModel->InsertRow(static_cast<int>(i), rows[i]);
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(i), after[i]);
    }
    for (size_t i = 0; i < rows.size(); ++i) deviceModel->SetRow(static_cast<int>(i), std::move(rows[i]));
    return true;
}

}  // namespace

AgentApplication::AgentApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool AgentApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        panicExit(currentExceptionText());
    }
}

namespace {
std::function<bool()> trayProbe;
}

bool trayAvailable() { return trayProbe ? trayProbe() : QSystemTrayIcon::isSystemTrayAvailable(); }

void setTrayProbe(std::function<bool()> probe) { trayProbe = std::move(probe); }

void quitApp(int code) { QCoreApplication::exit(code); }

namespace {
QPointer<QMessageBox> quitBox;
}

void askQuit() {
    if (quitBox) {
        quitBox->raise();
        quitBox->activateWindow();
        return;
    }
    // Read on a task: a printer's port record is held for a whole exchange of its status read.
    bool started = runTask([] {
        const std::vector<std::string> names = desktopApp ? streamingDevices(*desktopApp) : std::vector<std::string>{};
        postToUi([names] {
            if (names.empty()) {
                quitApp(0);
                return;
            }
            if (quitBox) return;
            std::string list;
            for (const auto& n : names) list += "\n• " + n;
            auto* box = new QMessageBox(QMessageBox::Question, qs(T("quit.title")), qs(Tf("quit.streams", list)),
                                        QMessageBox::Yes | QMessageBox::No, mainWindow);
            box->setObjectName("quit.ask");
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setTextFormat(Qt::PlainText);
            box->setDefaultButton(QMessageBox::No);
            box->setWindowFlag(Qt::WindowStaysOnTopHint);
            QObject::connect(box, &QDialog::finished, box, [box](int) {
                if (box->clickedButton() == box->button(QMessageBox::Yes)) quitApp(0);
            });
            quitBox = box;
            box->show();
            box->raise();
            box->activateWindow();
        });
    });
    if (!started) quitApp(0);
}

void onLang(std::function<void()> fn) {
    fn();
    langHooks.push_back(std::move(fn));
}

std::string statusText() {
    if (!desktopApp) return "";
    // Without a tray the hint names the Settings page, where the pairing button is.
    if (!desktopApp->HasKey()) return T(trayAvailable() ? "status.disconnected" : "status.noTray");
    if (desktopApp->KeyRefused()) return T("status.refused");
    return Tf("status.connected", Tn("cnt.printers", desktopApp->printersSnapshot().size()),
              Tn("cnt.machines", desktopApp->machinesSnapshot().size()));
}

void showStatusLabel() {
    if (!statusLabel) return;
    const QString text = qs(statusText());
    if (statusLabel->text() != text) statusLabel->setText(text);
}

namespace {

// The status line wraps between words. A word wider than the whole line (a long host name or
// path inside an error) would still be clipped in the middle of its letters: then the line is
// drawn on one line, elided in its middle so that the cause at its end still shows, and the
// whole text is its tooltip. text() stays the whole text either way.
class StatusLine : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* e) override {
        const QRect room = contentsRect();
        const QFontMetrics fm(font());
        bool fits = true;
        for (const QString& word : text().split(' ', Qt::SkipEmptyParts)) {
            if (fm.horizontalAdvance(word) > room.width()) {
                fits = false;
                break;
            }
        }
        const QString tip = fits ? QString() : text();
        if (toolTip() != tip) setToolTip(tip);
        if (fits) {
            QLabel::paintEvent(e);
            return;
        }
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                         fm.elidedText(QString(text()).replace('\n', ' '), Qt::ElideMiddle, room.width()));
    }
};

}  // namespace

Status buildMainWindow() {
    // Rebuilt only by tests; the window of a run is made once.
    langHooks.clear();
    trayMissingLogged = false;
    if (mainWindow) delete mainWindow.data();
    if (!deviceModel) deviceModel = new plainModel({"", "", "", "", ""}, qApp);
    rowDevices.clear();
    discoverMode = false;

    auto* w = new MainWindow;
    w->setWindowTitle(qs(T("app.name")));
    w->setMinimumSize(1000, 600);
    auto* central = new QWidget(w);
    auto* box = new QVBoxLayout(central);
    auto* status = new QHBoxLayout;
    status->setContentsMargins(0, 0, 0, 0);
    statusLabel = new StatusLine(central);
    statusLabel->setTextFormat(Qt::PlainText);
    QPalette pal = statusLabel->palette();
    pal.setColor(QPalette::WindowText, QColor(0x40, 0x40, 0x40));
    statusLabel->setPalette(pal);
    // A long line wraps between words within the space the buttons leave; it never widens the
    // window past the screen or pushes the buttons out of sight.
    statusLabel->setWordWrap(true);
    status->addWidget(statusLabel, 1);
    panelButton = new QPushButton(qs(T("btn.panel")), central);
    QObject::connect(panelButton, &QPushButton::clicked, [] { openBrowser("/dashboard"); });
    quitButton = new QPushButton(qs(T("btn.quit")), central);
    QObject::connect(quitButton, &QPushButton::clicked, [] { askQuit(); });
    status->addWidget(panelButton);
    status->addWidget(quitButton);
    box->addLayout(status);
    windowLayout = box;
    w->setCentralWidget(central);
    mainWindow = w;

    QTabWidget* tabs = buildTabs();
    box->addWidget(tabs, 1);
    showStatusLabel();

    if (auto icon = fetchIcon()) w->setWindowIcon(*icon);
    installDesktopHandlers();
    onLang(relabelWindow);
    QObject::connect(tabs, &QTabWidget::currentChanged, [] { onTabChanged(); });
    refreshTable();
    return {};
}

// The layout that holds the tab widget (for rebuildTabs).
QVBoxLayout* mainWindowLayout() { return windowLayout.data(); }

void refreshTable() {
    if (!desktopApp) return;
    std::vector<devRef> before = rowDevices;
    std::set<size_t> chosen;
    std::optional<size_t> current;
    const bool carry = !discoverMode;
    if (deviceTable && deviceTable->selectionModel()) {
        for (const QModelIndex& i : deviceTable->selectionModel()->selectedRows())
            chosen.insert(static_cast<size_t>(i.row()));
        QModelIndex cur = deviceTable->currentIndex();
        if (cur.isValid()) current = static_cast<size_t>(cur.row());
    }

    rowDevices.clear();
    std::vector<rowEntry> rows;
    if (desktopApp->HasKey()) {
        for (const auto& p : desktopApp->printersSnapshot()) {
            rows.push_back({{p.name, stateTextOf(p.secret, p.printerId), p.agentType, redactURL(p.baseUrl),
                             remoteLabel(p.printerId)}});
            rowDevices.push_back({"printer", p.printerId});
        }
        for (const auto& m : desktopApp->machinesSnapshot()) {
            rows.push_back({{m.name, stateTextOf(m.secret, m.machineId), m.agentType, redactURL(m.baseUrl),
                             remoteLabel(m.machineId)}});
            rowDevices.push_back({"machine", m.machineId});
        }
    }
    discoverMode = false;
    // Cells pass through uiMsg, so a language switch changes texts the rows do not hold.
    static std::string shownLang;
    const bool sameLang = shownLang == currentLang();
    shownLang = currentLang();
    if (!(carry && sameLang && updateRowsInPlace(before, rowDevices, rows))) {
        if (deviceModel) deviceModel->SetRows(std::move(rows));
        keepSelection(before, chosen, current, carry);
    }
    showStatusLabel();
}

void showWindow() {
    if (!mainWindow) return;
    showStatusLabel();
    if (mainWindow->isMinimized()) mainWindow->setWindowState(mainWindow->windowState() & ~Qt::WindowMinimized);
    mainWindow->show();
    mainWindow->raise();
    mainWindow->activateWindow();
}

std::optional<devRef> selectedDevice() {
    if (discoverMode || !deviceTable || !deviceTable->selectionModel()) return std::nullopt;
    QModelIndex cur = deviceTable->currentIndex();
    if (!cur.isValid() || cur.row() < 0 || static_cast<size_t>(cur.row()) >= rowDevices.size()) return std::nullopt;
    if (!deviceTable->selectionModel()->isRowSelected(cur.row(), QModelIndex())) return std::nullopt;
    return rowDevices[static_cast<size_t>(cur.row())];
}

void switchLanguage(const std::string& code) {
    desktopApp->setLanguage(code);
    (void)desktopApp->save();
    applyQtTranslations();
    rebuildTabs();
    for (const auto& hook : langHooks) hook();
    if (discoverMode) {
        showDiscoverResults(discovered);
    } else {
        refreshTable();
    }
}

void openBrowser(const std::string& link) {
    std::string target = link.empty() ? "/dashboard" : link;
    if (!isWebLink(target)) target = underServer(desktopApp->server(), target);
    openURL(target);
}

void onRowsChanged() {
    postToUi([] {
        if (!discoverMode) refreshTable();
        if (mainWindow && mainWindow->isVisible()) refreshSummary();
    });
}

void exitForUpdateStep() {
    auto done = std::make_shared<std::promise<void>>();
    auto removed = done->get_future();
    postToUi([done] {
        if (trayIcon) {
            trayIcon->hide();
            delete trayIcon.data();
        }
        done->set_value();
    });
    removed.wait_for(std::chrono::seconds(2));
    flushLog();
}

Result<QIcon> fetchIcon() { return fetchIconIn(desktopApp->dir); }

void runDiagnosticsTask() {
    if (!desktopApp || !startBusy("tray.diag")) return;
    bool started = runTask([] {
        // Given back also when the report fails on its way.
        ScopeExit done([] { postToUi([] { endBusy("tray.diag"); }); });
        DesktopApp& app = *desktopApp;
        notify(app, T("diag.title"), T("diag.running"), "");
        auto report = RunDiagnostics(app);
        if (!report) {
            notify(app, T("diag.title"), Tf("diag.writeFail", uiMsg(report.error().message)), "");
            return;
        }
        openOwnFileFromTask(*report, T("diag.title"));
    });
    if (!started) taskNotStarted("tray.diag", T("diag.title"));
}

namespace {

// Entry 6: the watched-folder dialog.
void chooseWatchFolder() {
    QString folder = QFileDialog::getExistingDirectory(mainWindow.data(), qs(T("watch.dlgTitle")), QString());
    DesktopApp& app = *desktopApp;
    if (!folder.isEmpty()) {
        std::string f = folder.toStdString();
        if (!app.SetWatchFolder(f)) return;
        QMessageBox box(QMessageBox::Information, qs(T("watch.title")), qs(Tf("watch.started", f)), QMessageBox::Ok,
                        mainWindow.data());
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    std::string watched = app.watchFolder().first;
    if (watched.empty()) return;
    QMessageBox ask(QMessageBox::NoIcon, qs(T("watch.title")), qs(Tf("watch.stopAsk", watched)),
                    QMessageBox::Yes | QMessageBox::No, mainWindow.data());
    ask.setTextFormat(Qt::PlainText);
    if (ask.exec() == QMessageBox::Yes) (void)app.SetWatchFolder("");
}

void updateTask() {
    (void)runTask([] {
        DesktopApp& app = *desktopApp;
        auto text = CheckUpdate(app, true);
        if (!text) {
            logf("güncelleme (elle): %v", text.error());
            notify(app, T("upd.title"), updateFailedText(text.error()), "");
            return;
        }
        notify(app, T("upd.title"), *text, "");
    });
}

QAction* menuEntry(QMenu* menu, const std::string& key, std::function<void()> action) {
    auto* a = menu->addAction(qs(T(key)));
    a->setObjectName(qs(key));
    onLang([a = QPointer<QAction>(a), key] {
        if (a) a->setText(qs(T(key)));
    });
    if (action) QObject::connect(a, &QAction::triggered, a, [action] { action(); });
    return a;
}

}  // namespace

Status buildTray() {
    auto icon = fetchIcon();
    if (!icon) return fail(icon.error());
    if (trayIcon) delete trayIcon.data();
    trayIcon = new QSystemTrayIcon(mainWindow.data());
    trayIcon->setIcon(*icon);
    onLang([] {
        if (trayIcon) trayIcon->setToolTip(qs(T("app.name") + " " + versionLabel()));
    });

    auto* menu = new QMenu(mainWindow.data());
    menu->setObjectName("trayMenu");
    DesktopApp& app = *desktopApp;
    menuEntry(menu, "tray.open", [] { showWindow(); });
    menuEntry(menu, "tray.find", [] { runDiscover(); });
    QAction* autoScan = menuEntry(menu, "tray.autoScan", nullptr);
    autoScan->setCheckable(true);
    autoScan->setChecked(app.autoDiscoverOn());
    QObject::connect(autoScan, &QAction::triggered, autoScan, [](bool on) {
        desktopApp->setAutoDiscover(on);
        (void)desktopApp->save();
    });
    menuEntry(menu, "tray.panel", [] { openBrowser("/dashboard/machines"); });
    menuEntry(menu, "tray.scan", [] { openBrowser("/dashboard/scan"); });
    menuEntry(menu, "tray.watch", chooseWatchFolder);
    menuEntry(menu, "tray.pair", [] { showSettings(); });
    menuEntry(menu, "tray.settings", [] { showSettings(); });

    auto* langMenu = menu->addMenu(qs(T("lang.menu")));
    langMenu->setObjectName("lang.menu");
    onLang([m = QPointer<QMenu>(langMenu)] {
        if (m) m->setTitle(qs(T("lang.menu")));
    });
    QAction* tr = langMenu->addAction(qs(T("lang.tr")));
    QAction* en = langMenu->addAction(qs(T("lang.en")));
    tr->setObjectName("lang.tr");
    en->setObjectName("lang.en");
    tr->setCheckable(true);
    en->setCheckable(true);
    QObject::connect(tr, &QAction::triggered, tr, [] { switchLanguage("tr"); });
    QObject::connect(en, &QAction::triggered, en, [] { switchLanguage("en"); });
    onLang([tr = QPointer<QAction>(tr), en = QPointer<QAction>(en)] {
        if (!tr || !en) return;
        tr->setText(qs(T("lang.tr")));
        en->setText(qs(T("lang.en")));
        tr->setChecked(currentLang() == "tr");
        en->setChecked(currentLang() == "en");
    });

    menu->addSeparator();
    menuEntry(menu, "tray.diag", runDiagnosticsTask);
    menuEntry(menu, "tray.log", [] { openOwnFileInTask(joinPath(desktopApp->dir, "run.log"), T("tray.log")); });
    menuEntry(menu, "tray.checkUpd", updateTask);
    QAction* autoUpd = menuEntry(menu, "tray.autoUpd", nullptr);
    autoUpd->setCheckable(true);
    autoUpd->setChecked(app.autoUpdateOn());
    QObject::connect(autoUpd, &QAction::triggered, autoUpd, [](bool on) {
        desktopApp->setAutoUpdate(on);
        (void)desktopApp->save();
        logf("otomatik güncelleme: %v", on);
    });
    auto* version = menu->addAction(qs(versionLabel()));
    version->setObjectName("about.version");
    version->setEnabled(false);
    onLang([v = QPointer<QAction>(version)] {
        if (v) v->setText(qs(versionLabel()));
    });
    menu->addSeparator();
    menuEntry(menu, "tray.quit", askQuit);

    trayIcon->setContextMenu(menu);
    QObject::connect(trayIcon.data(), &QSystemTrayIcon::messageClicked, qApp, &onBalloonClicked);
    // Shown also without a tray: the icon then appears when a tray does.
    trayIcon->show();
    if (!trayAvailable()) {
        // Start-up logs this error: the one line of a run about the missing tray.
        trayMissingLogged = true;
        return fail("sistem tepsisi yok — pencere açık kalacak");
    }
    return {};
}

void onBalloonClicked() {
    std::string link = lastNoticeLink();
    if (!link.empty()) openBrowser(link);
}

void notify(DesktopApp& app, const std::string& title, const std::string& message, const std::string& link) {
    if (!app.notice) return;
    auto hasWindow = callOnUi<bool>([] { return !mainWindow.isNull(); }, kUiAnswerLimit);
    if (!hasWindow || !*hasWindow) return;
    setLastNoticeLink(link);
    // Shown as given: the agent's texts come from the message table in the current language, and
    // the service's notifications and the names in a text are the workshop's own words. A caller
    // that puts a free Turkish text (an error) into a notice passes it through uiMsg itself.
    const std::string& t = title;
    const std::string& m = message;
    if (app.quietNow()) {
        logf("sessiz saat — bildirim bastırıldı: %s", truncateUtf8(t, 80));
        return;
    }
    if (app.richToastOn()) {
        std::string balloonLink = link.empty() ? "/dashboard" : link;
        if (balloonLink.size() < 4 || !startsWith(balloonLink, "http"))
            balloonLink = underServer(app.server(), balloonLink);
        if (showToast(t, m, balloonLink)) return;
    }
    postToUi([t, m] {
        if (trayIcon) (void)showBalloon(t, m, false);
    });
}

}  // namespace kelvora
