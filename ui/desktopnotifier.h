#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

class QDBusMessage;

namespace brevio {

// The desktop's own notifications (org.freedesktop.Notifications on the session bus) as the
// notification window's stand-in: one notification holds every line not yet dismissed, the
// newest batch on top, and each new batch replaces it.
class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    explicit DesktopNotifier(const QDBusConnection &bus, QObject *parent = nullptr);

    // Whether the program's windows go through Wayland, where a window cannot stay on top
    // without taking the keyboard focus from whatever the user is typing in.
    static bool suitsThisPlatform();

    // Puts `batch` above the lines not yet dismissed and shows them all. When no notification
    // service is on the bus, or it refuses, `undelivered` hands the lines back instead.
    void announce(const QStringList &batch);
    // The lines not yet dismissed, newest first.
    QStringList lines() const { return lines_; }

signals:
    // The user clicked or closed the notification: its lines count as seen.
    void dismissed();
    // These lines, newest first, could not be shown as a notification.
    void undelivered(const QStringList &lines);

private:
    void send();
    void sendNotify(bool markup);
    void sent(const QDBusMessage &reply);
    void fail();
    void onClosed(uint id, uint reason);
    void onAction(uint id, const QString &action);
    void dismiss();

    QDBusConnection bus_;
    QStringList lines_;
    uint id_ = 0;
    // The service's unique name when id_ was handed out: another server's ids mean nothing.
    QString owner_;
    // One call at a time, so a batch that comes meanwhile cannot open a second notification.
    bool inFlight_ = false;
    bool resend_ = false;
};

// The text as a markup-reading server shows it literally.
QString escapeMarkup(const QString &text);

} // namespace brevio
