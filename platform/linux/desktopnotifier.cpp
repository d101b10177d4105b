#include "platform/linux/desktopnotifier.h"

#include <QDBusAbstractInterface>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QGuiApplication>

namespace brevio {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
constexpr char Interface[] = "org.freedesktop.Notifications";
const QString AppName = QStringLiteral("Brevio");
const QString AppId = QStringLiteral("io.github.brevio.Brevio");
// A server that does not answer within this long is taken as gone.
constexpr int CallTimeout = 10000;
constexpr uint ClosedAsExpired = 1;

// Relays the service's two signals as Qt signals, so they connect like any other.
class NotificationsSignals : public QDBusAbstractInterface
{
    Q_OBJECT
public:
    NotificationsSignals(const QDBusConnection &bus, QObject *parent)
        : QDBusAbstractInterface(Service, Path, Interface, bus, parent)
    {
    }

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString &action);
};

QDBusMessage call(const QString &method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Interface, method);
    // Only a service that is running counts; starting one on demand could keep a batch
    // waiting for the bus's activation timeout and then end in the notification window anyway.
    message.setAutoStartService(false);
    return message;
}

} // namespace

QString escapeMarkup(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QLatin1String("&amp;");
        else if (c == u'<')
            escaped += QLatin1String("&lt;");
        else if (c == u'>')
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

DesktopNotifier::DesktopNotifier(const QDBusConnection &bus, QObject *parent)
    : DesktopNotifications(parent), bus_(bus)
{
    if (!bus_.isConnected())
        return;
    auto *relay = new NotificationsSignals(bus_, this);
    connect(relay, &NotificationsSignals::NotificationClosed, this, &DesktopNotifier::onClosed);
    connect(relay, &NotificationsSignals::ActionInvoked, this, &DesktopNotifier::onAction);
}

std::unique_ptr<DesktopNotifications> desktopNotificationsIfNeeded()
{
    // Only Wayland keeps a window from staying on top without the keyboard focus.
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return nullptr;
    return std::make_unique<DesktopNotifier>(QDBusConnection::sessionBus());
}

void DesktopNotifier::announce(const QStringList &batch)
{
    if (batch.isEmpty())
        return;
    lines_ = batch + lines_;
    const QString owner = bus_.isConnected() && bus_.interface()
                              ? bus_.interface()->serviceOwner(Service).value()
                              : QString();
    if (owner.isEmpty()) {
        fail();
        return;
    }
    if (owner != owner_)
        id_ = 0;
    send();
}

void DesktopNotifier::send()
{
    if (inFlight_) {
        resend_ = true;
        return;
    }
    inFlight_ = true;
    // Whether the body is read as markup is the server's choice; ask every time, as the
    // server may have been replaced since.
    auto *watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(call("GetCapabilities"), CallTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusReply<QStringList> caps = *w;
        if (!caps.isValid()) {
            fail();
            return;
        }
        sendNotify(caps.value().contains(QLatin1String("body-markup")));
    });
}

void DesktopNotifier::sendNotify(bool markup)
{
    // Whatever came while the capabilities were asked for goes out with this call.
    resend_ = false;
    const QString body = lines_.join(u'\n');
    QDBusMessage message = call("Notify");
    // Persistent, like the notification window: only the user's click or close dismisses it.
    message << AppName << id_ << AppId << AppName << (markup ? escapeMarkup(body) : body)
            << QStringList{QStringLiteral("default"), QStringLiteral("Dismiss")}
            << QVariantMap{{QStringLiteral("desktop-entry"), AppId}} << 0;
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, CallTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        sent(w->reply());
    });
}

void DesktopNotifier::sent(const QDBusMessage &reply)
{
    inFlight_ = false;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        fail();
        return;
    }
    id_ = reply.arguments().constFirst().toUInt();
    owner_ = reply.service();
    if (resend_) {
        resend_ = false;
        send();
    }
}

void DesktopNotifier::fail()
{
    const QStringList lines = std::exchange(lines_, {});
    id_ = 0;
    owner_.clear();
    inFlight_ = false;
    resend_ = false;
    emit undelivered(lines);
}

void DesktopNotifier::onClosed(uint id, uint reason)
{
    // While a call is under way its answer decides which notification shows the lines: a
    // close of the one it replaces only means the server opens a new one for them.
    if (id == 0 || id != id_ || inFlight_)
        return;
    id_ = 0;
    // Gone by the server's timeout the lines were not seen: the next batch shows them again.
    if (reason == ClosedAsExpired)
        return;
    dismiss();
}

void DesktopNotifier::onAction(uint id, const QString &action)
{
    if (id == 0 || id != id_ || inFlight_ || action != QLatin1String("default"))
        return;
    id_ = 0;
    dismiss();
    // Dismissed, it goes, as the window does; not every server closes it by itself (dunst
    // leaves it open when the action comes through its command line).
    QDBusMessage close = call("CloseNotification");
    close << id;
    bus_.asyncCall(close, CallTimeout);
}

void DesktopNotifier::dismiss()
{
    lines_.clear();
    emit dismissed();
}

} // namespace brevio

#include "desktopnotifier.moc"
