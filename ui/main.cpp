// Start-up: the one running agent of the session, its object, window and loops, then the
// interface thread's message loop until the agent is asked to quit.
#include <QApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/core.h"
#include "app/service_link.h"
#include "app/startup.h"
#include "app/version.h"
#include "camera/camera_detect.h"
#include "devices/opcua.h"
#include "platform/desktop.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/task.h"
#include "ui/ui.h"

using namespace kelvora;

namespace {

// While the application object and the window are being made, a fatal Qt message (no usable
// display, for one) means the window could not be built.
std::atomic<bool> buildingWindow{false};

// When the display has gone (log-out, a display server that died) Qt's xcb plugin warns
// "The X11 connection broke: …" (Xlib's I/O error) or "The X11 connection broke (error …)"
// (its event loop) and calls exit(1) right after: static destructors would run under the
// running tasks and the run log would not say why the agent ended.
bool displayLost(QtMsgType type, const QString& msg) {
    return type == QtWarningMsg && msg.startsWith(QLatin1String("The X11 connection broke"));
}

void onQtMessage(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    if (type == QtFatalMsg) {
        std::string text = msg.toStdString();
        if (buildingWindow) {
            logf("PENCERE HATASI: %v", text);
            exitProcess(1);
        }
        panicExit(text);
    }
    QByteArray line = qFormatLogMessage(type, ctx, msg).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    if (displayLost(type, msg)) exitForLostDisplay(desktopApp, msg.toStdString());
}

void startLoop(const char* what, void (DesktopApp::*loop)()) {
    (void)startDetached(what, [loop] { (desktopApp->*loop)(); });
}

[[noreturn]] void run(int argc, char** argv) {
    // This thread is the interface thread for the life of the process.
    const StartSwitches sw = parseSwitches(argc, argv);
    limitHeaps();
    ignoreBrokenPipe();
    installPanicHandler();
    qInstallMessageHandler(onQtMessage);
    const std::string dir = configDir();

    if (sw.quit) {
        // Asking creates nothing; the log opens only to record a request that was delivered.
        if (signalQuit()) {
            (void)openLog(dir);
            logf("--quit: çalışan ajana kapanma isteği gönderildi");
        }
        exitProcess(0);
    }
    (void)openLog(dir);  // without it, log lines are dropped

    if (!acquireSingleInstance()) {
        logf("ajan zaten çalışıyor — ikinci kopya kapanıyor");
        exitProcess(0);
    }

    desktopApp = loadApp().release();  // lives until the process ends
    DesktopApp& app = *desktopApp;
    setOPCUAConfigDir(app.dir);  // the OPC UA client certificate lives beside agent.json
    installDeviceSettings(app);
    logf("sürüm %s pid=%d", kAgentVersion, static_cast<int>(::getpid()));
    if (app.HasKey()) {
        logf("ajan anahtarı kayıtlı");
    } else {
        logf("UYARI: ajan anahtarı YOK — Ayarlar'dan çalışma alanı anahtarını gir");
    }

    buildingWindow = true;
    static int qtArgc = argc;
    auto* qapp = new AgentApplication(qtArgc, argv);
    // Qt has set the locale from the environment; numbers in files and protocols stay "C".
    std::setlocale(LC_NUMERIC, "C");
    applyQtTranslations();
    // Closing the window only hides it; the agent quits through its quit paths.
    qapp->setQuitOnLastWindowClosed(false);
    Status window = buildMainWindow();
    buildingWindow = false;
    if (!window) {
        logf("PENCERE HATASI: %v", window.error());
        exitProcess(1);
    }

    watchQuitEvent([](const std::string& by) {
        logf("kapanma isteği alındı (%s)", by);
        postToUi([] { quitApp(0); });
    });
    logf("pencere hazır");

    if (app.AutoStartOn()) {
        Status st = EnsureAutoStart(true);
        if (!st) {
            logf("otomatik başlatma kaydı: %v", st.error());
        } else {
            logf("otomatik başlatma açık");
        }
    }

    Status tray = buildTray();
    if (!tray) logf("TRAY HATASI: %v", tray.error());
    logf("tray hazır");

    app.onRows = onRowsChanged;
    app.notice = [](const std::string& title, const std::string& message, const std::string& link) {
        notify(*desktopApp, title, message, link);
    };

    // Without a tray icon a hidden window could never be reached again.
    if (sw.hidden && tray) {
        logf("pencere gizli başlatıldı (tepsi)");
    } else {
        mainWindow->show();
    }

    app.exitForUpdate = exitForUpdateStep;
    // What the connect task runs after the device lists came.
    connectTasks().autoDetectCameras = AutoDetectCameras;
    connectTasks().onvifDiscover = onvifDiscover;

    if (!app.HasKey()) {
        (void)startDetached("ilk ayar penceresi", [] {
            desktopApp->clock->sleepFor(std::chrono::milliseconds(500));
            postToUi(showSettings);
        });
    } else if (!app.IsPaired()) {
        logf("eski ajan anahtarı kullanılıyor — panelden “Yeni cihaz eşleştir” ile kod alıp eşleştirin");
    }

    startLoop("okuma döngüsü", &DesktopApp::PollLoop);
    startLoop("güncelleme döngüsü", &DesktopApp::UpdateLoop);
    startLoop("program taraması döngüsü", &DesktopApp::SoftwareLoop);

    refreshSummary();

    logf("olay döngüsü başlıyor");
    qapp->exec();
    quitAgent(app, 0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(argc, argv);
    } catch (...) {
        panicExit(currentExceptionText());
    }
}
