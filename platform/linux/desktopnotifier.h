#pragma once

#include "platform/desktopnotifications.h"

#include <QDBusConnection>

class QDBusMessage;

namespace brevio {

// The desktop's own notifications over org.freedesktop.Notifications on the session bus: one
// notification holds every line not yet dismissed, the newest batch on top, and each new batch
// replaces it. When no notification service is on the bus, or it refuses, the lines come back
// as undelivered.
class DesktopNotifier : public DesktopNotifications
{
    Q_OBJECT
public:
    explicit DesktopNotifier(const QDBusConnection &bus, QObject *parent = nullptr);

    void announce(const QStringList &batch) override;
    QStringList lines() const override { return lines_; }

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
