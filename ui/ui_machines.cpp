// The Machines page's actions: remote job actions through the service's command queue, the
// camera test and the device list again.
#include <QMessageBox>

#include "app/core.h"
#include "base/redact.h"
#include "base/strings.h"
#include "camera/camera.h"
#include "i18n/i18n.h"
#include "service/app_api.h"
#include "ui/ui.h"
#include "ui/ui_actions.h"
#include "ui/ui_pages.h"

namespace kelvora {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The button of each job action, whose task blocks a second press.
std::string buttonOf(const std::string& kind) {
    if (kind == "start_next") return "btn.startNext";
    return "job." + kind;
}

bool askCancel(const std::string& title, const std::string& name) {
    QMessageBox box(QMessageBox::Warning, qs(title), qs(Tf("pg.cancelAsk", name)), QMessageBox::Yes | QMessageBox::No,
                    mainWindow.data());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace

void deviceAction(const std::string& kind, const std::string& title) {
    auto dev = selectedDevice();
    if (!dev) {
        msgInfo(title, T("pg.selDevice"));
        return;
    }
    auto [caps, found] = capsFor(dev->id);
    if (!found || !caps.control || (kind == "start_next" && dev->target != "printer")) {
        msgInfo(title, T("pg.noRemote"));
        return;
    }
    if (kind == "cancel" && !askCancel(title, caps.name)) return;
    const std::string key = buttonOf(kind);
    if (!startBusy(key)) return;
    bool started = runTask([d = *dev, kind, title, key] {
        auto reply = DeviceControl(*desktopApp, d.target, d.id, kind);
        postToUi([reply, title, key] {
            endBusy(key);
            if (!reply) {
                msgErr(title, reply.error());
                return;
            }
            msgInfo(title, reply->empty() ? T("pg.cmdSent") : *reply);
        });
    });
    if (!started) taskNotStarted(key, title);
}

void testCamera() {
    auto dev = selectedDevice();
    if (!dev) {
        msgInfo(T("cam.test"), T("pg.selDevice"));
        return;
    }
    if (!startBusy("cam.test")) return;
    if (statusLabel) statusLabel->setText(qs(T("cam.testing")));
    bool started = runTask([d = *dev] {
        auto got = TestCamera(*desktopApp, d.target, d.id);
        postToUi([got] {
            endBusy("cam.test");
            showStatusLabel();
            // A camera address may carry a login; a box never shows it.
            if (!got) {
                std::string text = truncateUtf8(Tf("cam.fail", uiMsg(redactText(got.error().message))), 700);
                QMessageBox box(QMessageBox::Warning, qs(T("cam.test")), qs(text), QMessageBox::Ok, mainWindow.data());
                box.setTextFormat(Qt::PlainText);
                box.exec();
                return;
            }
            msgInfo(T("cam.test"), Tf("cam.ok", redactText(*got)));
        });
    });
    if (!started) {
        showStatusLabel();
        taskNotStarted("cam.test", T("cam.test"));
    }
}

void showDeviceList() {
    refreshTable();
    if (!startBusy("btn.showList")) return;
    bool started = fetchSummaryThen([](const Status& done) {
        endBusy("btn.showList");
        if (!done && statusLabel)
            statusLabel->setText(qs(Tf("pg.loadFail", truncateUtf8(shownError(done.error()), 120))));
    });
    if (!started) endBusy("btn.showList");
}

}  // namespace kelvora
