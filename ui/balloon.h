#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

class QLabel;
class QTimer;

namespace kelvora {

// A balloon beside the tray icon. Its texts are always plain: what the service or a device
// wrote is never read as markup.
class Balloon : public QWidget {
    Q_OBJECT
public:
    Balloon(const QString& title, const QString& message, bool infoIcon, const QIcon& appIcon);
    // Places the balloon next to the anchor (the tray icon's place; an empty one means the
    // bottom right corner of the screen) and shows it for the time given.
    void popUp(const QRect& anchor, int msecs);
    QString titleText() const;
    QString messageText() const;
    bool hasInfoIcon() const { return infoIcon_; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    QLabel* title_;
    QLabel* message_;
    bool infoIcon_;
};

// Balloons through the desktop's notification service (freedesktop Notifications over D-Bus):
// each one carries the default action, so a click on it comes back as clicked(), as a click on
// a tray balloon does. Every bus call is asynchronous: the interface thread never waits for the
// service.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject* parent = nullptr);
    // Whether there is a session bus to ask at all.
    bool usable();
    // Sends one notification and returns at once. When the service refuses, or has not answered
    // within answerLimit, fallback runs once instead, on the interface thread; a notification
    // the service still shows after that is closed again, so one notice never shows twice.
    void show(const QString& title, const QString& message, bool infoIcon, std::function<void()> fallback);
    void setAnswerLimit(std::chrono::milliseconds limit) { answerLimit_ = limit; }

signals:
    void clicked();

private slots:
    void onActionInvoked(uint id, const QString& action);
    void onClosed(uint id, uint reason);

private:
    struct Pending;
    void sendNotify(std::shared_ptr<Pending> notice);

    bool connected_ = false;
    std::optional<bool> markup_;  // the service reads its body as markup
    QSet<uint> ours_;
    // A click or close of a notice can be delivered here before the reply that names its id
    // (the bus library hands replies and signals over on different roads): the last few ids of
    // such signals wait here for the reply. The service numbers its notices without reuse, so an
    // id of another program's notice never becomes one of ours.
    QList<uint> earlyClicks_, earlyCloses_;
    std::chrono::milliseconds answerLimit_{2000};
};

}  // namespace kelvora
