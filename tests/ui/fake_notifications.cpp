#include "tests/ui/fake_notifications.h"

#include <QDBusConnectionInterface>
#include <QMetaObject>

#include <algorithm>

#include "tests/ui/ui_test_env.h"

namespace kelvora::uitest {

namespace {
// present opens the bus connection under this name, and hold looks it up again by the same name,
// so its late replies go out on that connection.
const char* kConn = "fake-notifications";
const char* kName = "org.freedesktop.Notifications";
}  // namespace

FakeNotifications& FakeNotifications::instance() {
    // Lives as long as the process: the bus keeps references to exported objects.
    static FakeNotifications* fake = new FakeNotifications;
    return *fake;
}

// Once moved, queued calls on this object and bus calls delivered to it run on thread_.
FakeNotifications::FakeNotifications() : thread_(new QThread) {
    thread_->start();
    moveToThread(thread_);
}

// BlockingQueuedConnection makes the caller wait until the lambda has run on thread_, which is why
// ok can be captured by reference; calling this from thread_ itself would deadlock.
bool FakeNotifications::present(bool on) {
    bool ok = false;
    // Done on its own thread: the bus relays its signals through helpers made there.
    QMetaObject::invokeMethod(
        this,
        [this, on, &ok] {
            QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(privateBusAddress()), kConn);
            if (!bus.isConnected()) return;
            // The object is exported only once, so a later present(false) releases just the name
            // and leaves the object registered for the next present(true).
            if (!exported_)
                exported_ = bus.registerObject("/org/freedesktop/Notifications", this,
                                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
            // ok stays false if the export failed or if taking or releasing the name failed.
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

// next_ is not reset, so ids keep rising across tests; held_ and late_ are left as they are.
void FakeNotifications::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
    closed_.clear();
}

void FakeNotifications::hold(bool on) {
    std::vector<Late> late;
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = on;
        if (on) return;
        // The queue is taken under the lock but answered outside it, because the reply loop locks
        // mu_ again and std::mutex is not recursive.
        late.swap(late_);
    }
    // Answered on the service's thread, in the order the calls came.
    QMetaObject::invokeMethod(
        this,
        [this, late = std::move(late)]() mutable {
            QDBusConnection bus(kConn);
            for (auto& l : late) {
                if (!l.notify) {
                    bus.send(l.call.createReply(QVariant(caps())));
                    continue;
                }
                unsigned id;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    // Ids are given at release in queue order: with next_ at 5, three held notices
                    // become 5, 6 and 7.
                    id = l.notice.id = next_++;
                    sent_.push_back(l.notice);
                }
                bus.send(l.call.createReply(QVariant::fromValue(uint(id))));
            }
        },
        Qt::BlockingQueuedConnection);
}

// Does not wait: the signals are queued to thread_ and sent from there.
void FakeNotifications::click(unsigned id) {
    QMetaObject::invokeMethod(this, [this, id] {
        emit ActionInvoked(id, "default");
        emit NotificationClosed(id, 2);
    });
}

QStringList FakeNotifications::caps() {
    QStringList caps{"actions", "body"};
    if (markup_) caps << "body-markup";
    return caps;
}

// While held, setDelayedReply and message() come from QDBusContext, so they only work inside a bus
// call; the empty list returned then is never sent.
QStringList FakeNotifications::GetCapabilities() {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_) {
        setDelayedReply(true);
        late_.push_back({message(), false, {}});
        return {};
    }
    return caps();
}

// replacesId is ignored, so every call gets a fresh id; appName, hints and timeout are dropped.
uint FakeNotifications::Notify(const QString&, uint, const QString& appIcon, const QString& summary,
                               const QString& body, const QStringList& actions, const QVariantMap&, int) {
    SentNotice notice{0, appIcon.toStdString(), summary.toStdString(), body.toStdString(), actions};
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (held_) {
            setDelayedReply(true);
            late_.push_back({message(), true, notice});
            return 0;
        }
        notice.id = next_++;
        sent_.push_back(notice);
    }
    if (clickOnArrival_) {
        // Emitted here, the signals leave before the reply, which goes once this returns.
        emit ActionInvoked(notice.id, "default");
        emit NotificationClosed(notice.id, 2);
    }
    return notice.id;
}

void FakeNotifications::CloseNotification(uint id) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_.push_back(id);
    }
    // Reason 3 is the notification spec's code for a notice closed by a CloseNotification call;
    // the id is not checked against sent_.
    emit NotificationClosed(id, 3);
}

}  // namespace kelvora::uitest
