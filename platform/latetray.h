#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace brevio {

// A tray that appears while the program has none and that this process cannot take up by
// itself. Qt embeds its icon into an XEmbed tray that comes late on its own; but Qt 6 decides
// between a StatusNotifierItem tray (KDE, GNOME's AppIndicator, XFCE's panel, waybar...) and
// an XEmbed one once per process, and only a fresh start changes its mind.
class LateTrayProbe : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Looks (asynchronously) whether such a tray is there now.
    virtual void check() = 0;

signals:
    // Such a tray is there; `host` names it (its owner on the session bus).
    void hostAppeared(const QString &host);
    // Something changed that is worth a check before the next one is due.
    void worthChecking();
};

// Nothing on platforms where every tray that comes is taken up by Qt itself.
std::unique_ptr<LateTrayProbe> makeLateTrayProbe();

} // namespace brevio
