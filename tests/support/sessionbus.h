#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

// A session bus of its own: dbus-daemon listening on `dir`/bus, with a configuration that
// starts no service on demand, so only what a test starts itself is on it. `asUser` (e.g.
// setpriv and its options) runs the daemon as the user a session belongs to; every user may
// connect, so the test process can reach a bus another user runs.
class SessionBus
{
public:
    explicit SessionBus(const QString &dir, const QStringList &asUser = {});
    ~SessionBus();
    SessionBus(const SessionBus &) = delete;
    SessionBus &operator=(const SessionBus &) = delete;

    bool started() const { return !address_.isEmpty(); }
    QString problem() const { return problem_; }
    QString address() const { return address_; }
    // A connection of this process to the bus, under a name of the caller's choice.
    // Each is closed with the bus.
    QDBusConnection connect(const QString &name);
    qint64 pid() const { return daemon_.processId(); }

private:
    QProcess daemon_;
    QString address_;
    QString problem_;
    QString log_;
    QStringList connections_;
};
