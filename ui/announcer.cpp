/*
 * Sends each batch to the desktop notifier if one is set, else to the window; a batch handed back
 * takes the window path too, so a hold applies to both.
 */
#include "ui/announcer.h"

#include "platform/desktopnotifications.h"
#include "ui/form2.h"

#include <utility>

namespace brevio {

Announcer::Announcer(TForm2 &form2, QObject *parent) : QObject(parent), form2_(form2)
{
    connect(&form2_, &TForm2::dismissed, this, [this] { setUnseen(false); });
}

void Announcer::setDesktopNotifications(DesktopNotifications *notifications)
{
    notifications_ = notifications;
    connect(notifications_, &DesktopNotifications::dismissed, this, [this] { setUnseen(false); });
    connect(notifications_, &DesktopNotifications::undelivered, this, &Announcer::toWindow);
}

void Announcer::announce(const QStringList &lines)
{
    if (notifications_)
        notifications_->announce(lines);
    else
        toWindow(lines);
    setUnseen(true);
}

void Announcer::toWindow(const QStringList &lines)
{
    form2_.insertOnTop(lines);
    if (held_)
        showWhenReleased_ = true;
    else
        form2_.showOnTop();
}

void Announcer::holdWindow(bool hold)
{
    held_ = hold;
    // Clearing the flag here makes three batches held back cause one showing, and a release with
    // nothing waiting cause none.
    if (!hold && std::exchange(showWhenReleased_, false))
        form2_.showOnTop();
}

void Announcer::setUnseen(bool unseen)
{
    // Repeated dismissals or batches emit no second signal.
    if (unseen == unseen_)
        return;
    unseen_ = unseen;
    emit unseenChanged(unseen);
}

} // namespace brevio
