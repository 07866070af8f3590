// The smallest interface that start-up needs: an empty main window, no tray icon yet, and the
// hooks that the window's pages, the tray and the settings dialog fill in.
#include "ui/ui.h"

#include <QMetaObject>

#include "app/startup.h"
#include "i18n/i18n.h"

namespace kelvora {

AgentApplication::AgentApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool AgentApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        panicExit(currentExceptionText());
    }
}

Status buildMainWindow() {
    auto* w = new QMainWindow();
    w->setWindowTitle(QString::fromStdString(T("app.name")));
    w->resize(960, 600);
    mainWindow = w;
    return {};
}

Status buildTray() { return fail("no tray yet"); }

void showSettings() {}

void showWindow() {
    if (!mainWindow) return;
    mainWindow->showNormal();
    mainWindow->raise();
    mainWindow->activateWindow();
}

void refreshSummary() {}

void notify(const std::string&, const std::string&, const std::string&) {}

}  // namespace kelvora
