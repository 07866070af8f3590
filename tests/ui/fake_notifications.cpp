#include "tests/ui/fake_notifications.h"

#include <QDBusConnectionInterface>
#include <QMetaObject>

#include "tests/ui/ui_test_env.h"

namespace kelvora::uitest {

namespace {
const char* kConn = "fake-notifications";
const char* kName = "org.freedesktop.Notifications";
}  // namespace

FakeNotifications& FakeNotifications::instance() {
    // Lives as long as the process: the bus keeps references to exported objects.
    static FakeNotifications* fake = new FakeNotifications;
    return *fake;
}

FakeNotifications::FakeNotifications() : thread_(new QThread) {
    thread_->start();
    moveToThread(thread_);
}

bool FakeNotifications::present(bool on) {
    bool ok = false;
    // Done on its own thread: the bus relays its signals through helpers made there.
    QMetaObject::invokeMethod(
        this,
        [this, on, &ok] {
            QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(privateBusAddress()), kConn);
            if (!bus.isConnected()) return;
            if (!exported_)
                exported_ = bus.registerObject("/org/freedesktop/Notifications", this,
                                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
            ok = exported_ && (on ? bus.registerService(kName) : bus.unregisterService(kName));
        },
        Qt::BlockingQueuedConnection);
    return ok;
}

std::vector<SentNotice> FakeNotifications::sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

void FakeNotifications::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
}

void FakeNotifications::click(unsigned id) {
    QMetaObject::invokeMethod(this, [this, id] {
        emit ActionInvoked(id, "default");
        emit NotificationClosed(id, 2);
    });
}

QStringList FakeNotifications::GetCapabilities() {
    QStringList caps{"actions", "body"};
    if (markup_) caps << "body-markup";
    return caps;
}

uint FakeNotifications::Notify(const QString&, uint, const QString& appIcon, const QString& summary,
                               const QString& body, const QStringList& actions, const QVariantMap&, int) {
    std::lock_guard<std::mutex> lock(mu_);
    unsigned id = next_++;
    sent_.push_back({id, appIcon.toStdString(), summary.toStdString(), body.toStdString(), actions});
    return id;
}

void FakeNotifications::CloseNotification(uint id) { emit NotificationClosed(id, 3); }

}  // namespace kelvora::uitest
