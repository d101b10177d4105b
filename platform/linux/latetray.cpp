// A StatusNotifierItem tray: a watcher (org.kde.StatusNotifierWatcher) on the session bus with
// a host registered with it.
#include "platform/latetray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace brevio {

namespace {

const QString Watcher = QStringLiteral("org.kde.StatusNotifierWatcher");

class StatusNotifierProbe : public LateTrayProbe
{
public:
    void check() override
    {
        // Asked only once a tray was missing: a start that finds one needs no session bus.
        if (!started_)
            start();
        // No watcher on the bus: its arrival is announced by the service watcher.
        if (!watcherKnown_ || asking_)
            return;
        QDBusMessage get = QDBusMessage::createMethodCall(
            Watcher, QStringLiteral("/StatusNotifierWatcher"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << Watcher << QStringLiteral("IsStatusNotifierHostRegistered");
        asking_ = true;
        auto *call =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get, 5000), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *c) {
            c->deleteLater();
            asking_ = false;
            const QDBusPendingReply<QDBusVariant> reply = *c;
            if (reply.isError()) {
                watcherKnown_ = false;
                return;
            }
            // A watcher without a host yet is asked again at the next check: Qt 6.4 offers no
            // functor connection to a bus signal.
            if (reply.value().variant().toBool())
                emit hostAppeared(reply.reply().service());
        });
    }

private:
    void start()
    {
        started_ = true;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        auto *services =
            new QDBusServiceWatcher(Watcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(services, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString &, const QString &, const QString &owner) {
                    watcherKnown_ = !owner.isEmpty();
                    if (watcherKnown_)
                        emit worthChecking();
                });
        // Until the bus has said otherwise a watcher may be there already.
        watcherKnown_ = true;
    }

    bool started_ = false;
    bool watcherKnown_ = false;
    bool asking_ = false;
};

} // namespace

std::unique_ptr<LateTrayProbe> makeLateTrayProbe()
{
    return std::make_unique<StatusNotifierProbe>();
}

} // namespace brevio
