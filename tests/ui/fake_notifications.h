#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kelvora::uitest {

// One notification as the service received it.
struct SentNotice {
    unsigned id = 0;
    std::string appIcon, summary, body;
    QStringList actions;
};

// A desktop notification service (org.freedesktop.Notifications) on the test's private bus,
// served from a thread of its own so that a blocking call from the interface thread is answered.
// One per process; a test takes the service name with present(true) and gives it back after.
class FakeNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    static FakeNotifications& instance();
    // Owns or releases the service name; false when that failed.
    bool present(bool on);
    // Whether the service claims "body-markup".
    void setMarkup(bool on) { markup_ = on; }
    std::vector<SentNotice> sent();
    // The ids sent and not closed since: what the user would see.
    std::vector<unsigned> open();
    void clear();
    // A service that stalls: while held, calls get no answer until release. The answers are
    // delayed replies, so no thread of this process waits meanwhile, just as when a real service
    // (another process) is slow; a blocked slot would also stall the bus thread the agent uses.
    void hold(bool on);
    // The user clicks the notification (its default action), as a real service reports it.
    void click(unsigned id);
    // Each notice is clicked and closed the moment it arrives, the two signals sent ahead of the
    // reply that names its id: the order in which the agent's bus library may hand them over.
    void setClickOnArrival(bool on) { clickOnArrival_ = on; }

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    void CloseNotification(uint id);

signals:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    FakeNotifications();
    std::atomic<bool> markup_{false};
    std::atomic<bool> clickOnArrival_{false};
    bool exported_ = false;
    QThread* thread_;
    // A call that came while held, answered on release.
    struct Late {
        QDBusMessage call;
        bool notify = false;
        SentNotice notice;
    };
    QStringList caps();
    std::mutex mu_;
    bool held_ = false;
    std::vector<Late> late_;
    std::vector<SentNotice> sent_;
    std::vector<unsigned> closed_;
    unsigned next_ = 1;
};

// Holds the fake service for one test.
struct NotificationServiceScope {
    explicit NotificationServiceScope(bool markup = false) {
        FakeNotifications::instance().setMarkup(markup);
        FakeNotifications::instance().clear();
        ok = FakeNotifications::instance().present(true);
    }
    ~NotificationServiceScope() {
        FakeNotifications::instance().setClickOnArrival(false);
        FakeNotifications::instance().hold(false);
        FakeNotifications::instance().present(false);
    }
    bool ok;
};

}  // namespace kelvora::uitest
