#pragma once

#include "app/handover.h"

#include <QObject>
#include <QString>

#include <string>
#include <vector>

class QDBusServiceWatcher;
class QTimer;

namespace brevio {

struct Program;

// A StatusNotifierItem tray (KDE, GNOME's AppIndicator, XFCE's panel, waybar...) that appears
// while the program has no tray at all, as it does when the program is autostarted before the
// panel. Qt 6 decides between such a tray and an XEmbed one once per process, when the first
// tray icon is made, and a tray icon made again later does not change its mind; only a fresh
// start does. So the program starts itself again in place, handing over what the user typed
// and sees (app/handover.h), once per tray host.
class LateTray : public QObject
{
public:
    LateTray(Program &program, std::vector<std::string> arguments, QString restartedFor,
             QObject *parent = nullptr);

private:
    void check();
    void hostSeen(const QString &owner);

    Program &program_;
    std::vector<std::string> arguments_;
    QString restartedFor_;
    QDBusServiceWatcher *services_ = nullptr;
    // While a watcher is on the bus without a host yet: Qt 6.4 offers no functor connection
    // to a bus signal, so its IsStatusNotifierHostRegistered is asked again each second.
    QTimer *poll_ = nullptr;
    bool asking_ = false;
};

} // namespace brevio
