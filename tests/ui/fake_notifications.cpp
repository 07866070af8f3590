#include "tests/ui/fake_notifications.h"

#include <QDBusConnectionInterface>
#include <QMetaObject>

#include <algorithm>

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

std::vector<unsigned> FakeNotifications::open() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<unsigned> out;
    for (const auto& s : sent_)
        if (std::find(closed_.begin(), closed_.end(), s.id) == closed_.end()) out.push_back(s.id);
    return out;
}

void FakeNotifications::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
    closed_.clear();
}

void FakeNotifications::hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = on;
    released_.notify_all();
}

void FakeNotifications::click(unsigned id) {
    QMetaObject::invokeMethod(this, [this, id] {
        emit ActionInvoked(id, "default");
        emit NotificationClosed(id, 2);
    });
}

QStringList FakeNotifications::GetCapabilities() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        released_.wait(lock, [this] { return !held_; });
    }
    QStringList caps{"actions", "body"};
    if (markup_) caps << "body-markup";
    return caps;
}

uint FakeNotifications::Notify(const QString&, uint, const QString& appIcon, const QString& summary,
                               const QString& body, const QStringList& actions, const QVariantMap&, int) {
    std::unique_lock<std::mutex> lock(mu_);
    released_.wait(lock, [this] { return !held_; });
    unsigned id = next_++;
    sent_.push_back({id, appIcon.toStdString(), summary.toStdString(), body.toStdString(), actions});
    return id;
}

void FakeNotifications::CloseNotification(uint id) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_.push_back(id);
    }
    emit NotificationClosed(id, 3);
}

}  // namespace kelvora::uitest
