#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

namespace brevio {

// The desktop's own notifications as the notification window's stand-in, where a window
// cannot stay on top without taking the keyboard focus from whatever the user is typing in
// (Wayland). One notification holds every line not yet dismissed, the newest batch on top.
class DesktopNotifications : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Puts `batch` above the lines not yet dismissed and shows them all. When the desktop
    // cannot show them, `undelivered` hands the lines back instead.
    virtual void announce(const QStringList &batch) = 0;
    // The lines not yet dismissed, newest first.
    virtual QStringList lines() const = 0;

signals:
    // The user clicked or closed the notification: its lines count as seen.
    void dismissed();
    // These lines, newest first, could not be shown as a notification.
    void undelivered(const QStringList &lines);
};

// The desktop's notifications where they should replace the notification window; nothing
// where the window suits (every platform but Wayland).
std::unique_ptr<DesktopNotifications> desktopNotificationsIfNeeded();

} // namespace brevio
