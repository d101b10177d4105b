/*
 * Looks on the session bus for a tray host while the main window has no tray, and restarts the
 * program in place when one is registered. The constructor, an owner change of the watcher service
 * and the timer all lead to check(), which asks without blocking. The answer starts or stops the
 * timer and, if a host is there, goes on to hostSeen().
 */
#include "app/latetray.h"

#include "app/startup.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

namespace brevio {

namespace {

// Serves as the bus name to call and as the interface whose property is read.
const QString Watcher = QStringLiteral("org.kde.StatusNotifierWatcher");

} // namespace

LateTray::LateTray(Program &program, std::vector<std::string> arguments, QString restartedFor,
                   QObject *parent)
    : QObject(parent), program_(program), arguments_(std::move(arguments)),
      restartedFor_(std::move(restartedFor))
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a bus poll_ stays null, but nothing is connected either, so check() never runs to
    // use it.
    if (!bus.isConnected())
        return;
    services_ =
        new QDBusServiceWatcher(Watcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(services_, &QDBusServiceWatcher::serviceOwnerChanged, this, &LateTray::check);
    poll_ = new QTimer(this);
    poll_->setInterval(1000);
    connect(poll_, &QTimer::timeout, this, &LateTray::check);
    // Owner changes tell only of what comes later; this finds a host that is there already.
    check();
}

void LateTray::check()
{
    // An XEmbed tray that came meanwhile took the icon in by itself.
    if (!program_.Form1->trayMissing()) {
        poll_->stop();
        return;
    }
    // The timer ticks every 1000 ms while an answer may take 5000, so calls would pile up without
    // this flag. An error or a timeout clears it too.
    if (asking_)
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
            // No watcher on the bus: its arrival is announced by the service watcher.
            poll_->stop();
            return;
        }
        if (!reply.value().variant().toBool()) {
            poll_->start();
            return;
        }
        poll_->stop();
        // The reply's sender is the unique bus name of the watcher's present owner, so a watcher
        // that was started anew counts as a new host.
        hostSeen(reply.reply().service());
    });
}

void LateTray::hostSeen(const QString &owner)
{
    if (owner == restartedFor_ || !program_.Form1->trayMissing())
        return;
    Tracking &tracking = program_.Form1->tracking;
    if (tracking.posting()) {
        // A line on its way is neither lost nor sent twice: wait for its answer.
        QTimer::singleShot(500, this, &LateTray::check);
        return;
    }
    RunState state = captureRunState(program_);
    state.restartedFor = owner;
    tracking.cancel();
    restartInPlace(arguments_, state);
}

} // namespace brevio
