/*
 * Shows a short notice that can be clicked, in one of two ways. Balloon is a frameless,
 * always-on-top tooltip window drawn as a rounded panel; it places itself beside an anchor
 * rectangle, closes after a timeout or on any click, and deletes itself on close. DesktopNotifier
 * sends the notice to the freedesktop notification service over the session bus. It asks
 * GetCapabilities once and caches whether the body is read as markup, then calls Notify. A shared
 * Pending record ties together the time limit, both reply handlers and the fallback, so the
 * fallback runs at most once. Reply ids go into ours_, and click or close signals that arrive
 * before their reply wait in short early lists.
 */
#include "ui/balloon.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>


namespace kelvora {

namespace {

const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";
const char* kInterface = "org.freedesktop.Notifications";

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(parent);
    // Plain text format shows angle brackets and entities literally; word wrap lets long text grow
    // downwards inside the 240–380 pixel width.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setWordWrap(true);
    return l;
}

}  // namespace

Balloon::Balloon(const QString& title, const QString& message, bool infoIcon, const QIcon& appIcon)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), infoIcon_(infoIcon) {
    // The timer in popUp and a click both end in close(), which destroys the widget.
    setAttribute(Qt::WA_DeleteOnClose);
    // Showing without activation leaves keyboard focus in whichever window had it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName("kelvoraBalloon");
    setWindowTitle(title);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 10, 12, 10);
    // The information icon takes precedence over the application icon; with neither, the text
    // column starts at the left margin.
    if (infoIcon) {
        auto* icon = new QLabel(this);
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
        icon->setAlignment(Qt::AlignTop);
        outer->addWidget(icon);
    } else if (!appIcon.isNull()) {
        auto* icon = new QLabel(this);
        icon->setPixmap(appIcon.pixmap(32, 32));
        icon->setAlignment(Qt::AlignTop);
        outer->addWidget(icon);
    }
    auto* texts = new QVBoxLayout;
    title_ = plainLabel(title, this);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    message_ = plainLabel(message, this);
    texts->addWidget(title_);
    texts->addWidget(message_);
    // Stretch factor 1 gives any extra width to the text column, while the icon keeps its 32-pixel
    // width.
    outer->addLayout(texts, 1);
    setMaximumWidth(380);
    setMinimumWidth(240);
}

QString Balloon::titleText() const { return title_->text(); }
QString Balloon::messageText() const { return message_->text(); }

void Balloon::popUp(const QRect& anchor, int msecs) {
    // Sizing first makes width() and height() below reflect the new texts; placement would
    // otherwise use the previous size.
    adjustSize();
    QScreen* screen = anchor.isEmpty() ? QGuiApplication::primaryScreen() : QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    // With no screen at all, a 1024x768 area stands in so the clamping below still has bounds.
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    QPoint pos;
    if (anchor.isEmpty()) {
        pos = QPoint(area.right() - width() - 8, area.bottom() - height() - 8);
    } else {
        // Below an icon in the upper half of the screen, above one in the lower half.
        int x = anchor.center().x() - width() / 2;
        // For example, with an area 1080 high (centre y 540), an anchor at y 1060 is in the lower
        // half, so the balloon goes above it: top − height − 4.
        int y = anchor.center().y() < area.center().y() ? anchor.bottom() + 4 : anchor.top() - height() - 4;
        pos = QPoint(x, y);
    }
    // Keeps a 4-pixel margin. std::max stops the upper bound from falling below the lower one,
    // which std::clamp requires. For example, a 300-wide area and a 380-wide balloon give max(4,
    // 299−380−4) = 4, so x = 4.
    pos.setX(std::clamp(pos.x(), area.left() + 4, std::max(area.left() + 4, area.right() - width() - 4)));
    pos.setY(std::clamp(pos.y(), area.top() + 4, std::max(area.top() + 4, area.bottom() - height() - 4)));
    move(pos);
    show();
    // With this as the context object, the timer does nothing if a click has already closed and
    // deleted the balloon.
    QTimer::singleShot(msecs, this, &QWidget::close);
}

void Balloon::mousePressEvent(QMouseEvent* e) {
    // Any button dismisses the balloon, but only the left button counts as a click.
    if (e->button() == Qt::LeftButton) emit clicked();
    close();
}

void Balloon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset keeps the antialiased one-pixel outline inside the widget instead of
    // half clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, palette().color(QPalette::ToolTipBase));
    p.setPen(palette().color(QPalette::Mid));
    p.drawPath(path);
}

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

// One notice on its way: settled once it is shown by the service or handed to the fallback.
struct DesktopNotifier::Pending {
    QString title, body;
    bool infoIcon = false;
    std::function<void()> fallback;
    // Set either by giveUp or by a successful Notify reply; after that, giveUp does nothing.
    bool settled = false;
    void giveUp() {
        if (settled) return;
        settled = true;
        if (fallback) fallback();
    }
};

// Subscribes to the service's signals on the first call that finds a bus. show() does not call
// this itself, so clicks only come back after a caller has checked it.
bool DesktopNotifier::usable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    if (!connected_) {
        connected_ = bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                                 SLOT(onActionInvoked(uint, QString))) &&
                     bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onClosed(uint, uint)));
    }
    return connected_;
}

void DesktopNotifier::show(const QString& title, const QString& message, bool infoIcon,
                           std::function<void()> fallback) {
    auto notice = std::make_shared<Pending>();
    notice->title = title;
    notice->body = message;
    notice->infoIcon = infoIcon;
    notice->fallback = std::move(fallback);
    // The one bounded wait, for the whole exchange; the interface thread goes on meanwhile.
    QTimer::singleShot(answerLimit_, this, [notice] { notice->giveUp(); });
    // markup_ holds a value once a capabilities reply has succeeded; later notices skip the query.
    if (markup_) {
        sendNotify(notice);
        return;
    }
    QDBusMessage caps = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watch = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(caps), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this, notice](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError()) {
            // An error hands over to the fallback at once; the timer's later giveUp is then a
            // no-op.
            notice->giveUp();
            return;
        }
        markup_ = reply.value().contains("body-markup");
        // A notice whose time already ran out was shown by the fallback and is not sent.
        if (!notice->settled) sendNotify(notice);
    });
}

void DesktopNotifier::sendNotify(std::shared_ptr<Pending> notice) {
    // A service that reads markup gets the text escaped, so it shows exactly what was sent.
    QString body = *markup_ ? notice->body.toHtmlEscaped() : notice->body;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    QVariantMap hints;
    hints.insert("urgency", QVariant::fromValue<uchar>(1));
    // Notify arguments: application name, replaces id 0 (a new notice), icon name, summary, body,
    // action key/label pairs, hints, and timeout −1 (the service's default).
    call << QString("Kelvora") << uint(0) << QString(notice->infoIcon ? "dialog-information" : "") << notice->title
         << body << QStringList{"default", notice->title} << hints << int(-1);
    auto* watch = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this, notice](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            notice->giveUp();
            return;
        }
        // Settled already means the time limit passed and the fallback ran.
        if (notice->settled) {
            // Too late: the fallback has shown this notice already.
            QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
            close << reply.value();
            QDBusConnection::sessionBus().asyncCall(close);
            return;
        }
        notice->settled = true;
        const uint id = reply.value();
        // A click that came before this reply is delivered now. An earlier close means the notice
        // is already gone, so its id is not kept in ours_.
        const bool clickedAlready = earlyClicks_.removeAll(id) > 0;
        if (earlyCloses_.removeAll(id) == 0) ours_.insert(id);
        if (clickedAlready) emit clicked();
    });
}

namespace {
// Keeps the newest few ids only: signals about other programs' notices never pile up.
void rememberEarly(QList<uint>& ids, uint id) {
    ids.append(id);
    while (ids.size() > 16) ids.removeFirst();
}
}  // namespace

void DesktopNotifier::onActionInvoked(uint id, const QString& action) {
    // Only the default action, a click on the notice body, is reported.
    if (action != "default") return;
    // An unknown id may belong to one of our notices whose reply is still on its way.
    if (!ours_.contains(id)) {
        rememberEarly(earlyClicks_, id);
        return;
    }
    emit clicked();
}

void DesktopNotifier::onClosed(uint id, uint) {
    // The close reason is ignored; an id not yet known waits in case its reply follows.
    if (!ours_.remove(id)) rememberEarly(earlyCloses_, id);
}

}  // namespace kelvora
