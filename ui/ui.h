#pragma once

#include <QApplication>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <string>

#include "base/error.h"
#include "ui/ui_thread.h"

namespace kelvora {

// The application object. An exception that escapes an event handler ends the process through
// the last-resort handler ("PANIC: ...", code 2) instead of unwinding through Qt.
class AgentApplication : public QApplication {
public:
    AgentApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// The main window; created by buildMainWindow, never shown by it.
extern QPointer<QMainWindow> mainWindow;

Status buildMainWindow();
// Creates and shows the tray icon.
Status buildTray();
// The settings and pairing dialog.
void showSettings();
// Shows the main window, restored and in front.
void showWindow();
// Refreshes the dashboard summary shown by the window.
void refreshSummary();
// A notification to the user (balloon of the tray icon).
void notify(const std::string& title, const std::string& message, const std::string& link);

}  // namespace kelvora
