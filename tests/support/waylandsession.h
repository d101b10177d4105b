#pragma once

#include "sessionbus.h"

#include <QDBusConnection>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A Wayland session of its own, headless: sway, with a runtime directory and a session bus of
// the session's own, and on request waybar (a StatusNotifierItem tray) and dunst (a
// notification service). sway refuses to run as root, so when the test runs as root the whole
// session runs as an ordinary user (nobody) through setpriv. Every process runs in a process
// group of its own and is ended by its PID.
class WaylandSession
{
public:
    struct View
    {
        QString name;
        QString appId;
        bool focused = false;
    };

    WaylandSession();
    ~WaylandSession();
    WaylandSession(const WaylandSession &) = delete;
    WaylandSession &operator=(const WaylandSession &) = delete;

    bool ready() const { return problem_.isEmpty(); }
    // Why the session or a part of it could not be had, with what its programs said.
    QString problem() const;

    // waybar; true once its watcher and host are on the bus.
    bool startTray();
    // Ends waybar; true once its watcher has left the bus.
    bool stopTray();
    // dunst; true once it owns org.freedesktop.Notifications.
    bool startNotifications();
    void stopNotifications();

    // What a program of the session sees: the display, the bus, the session's home.
    QProcessEnvironment env() const;
    // Starts a program as the session's user, in a process group of its own.
    void start(QProcess &process, const QString &program, const QStringList &args,
               const QString &workingDirectory = {}) const;
    // Runs a program as the session's user to its end and returns what it printed.
    QString run(const QString &program, const QStringList &args) const;
    // Ends a process start() started, with its group.
    static void end(QProcess &process);

    // A fresh directory, or a copy of a file, that the session's user owns.
    QString userDirectory(const QString &name) const;
    QString copyForUser(const QString &file, const QString &directory) const;
    void giveToUser(const QString &path) const;

    // The test's own connection to the session bus.
    QDBusConnection bus() { return bus_->connect(QStringLiteral("wayland-session-test")); }
    // The windows sway manages, as swaymsg reports them.
    QList<View> views() const;
    void screenshot(const QString &path) const;

private:
    QTemporaryDir root_;
    QString runtime_;
    QString home_;
    QString logs_;
    QString display_;
    QString swaySocket_;
    std::unique_ptr<SessionBus> bus_;
    QProcess sway_;
    QProcess waybar_;
    QProcess dunst_;
    QStringList asUser_;
    uint uid_ = 0;
    uint gid_ = 0;
    QString lsanOptions_;
    mutable QString problem_;

    void shareLeakSuppressions();
    void startSway();
    bool waitForName(const QString &name, bool present, int patience);
    void launch(QProcess &process, const QString &log, const QString &program,
                const QStringList &args) const;
};
