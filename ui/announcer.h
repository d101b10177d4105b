#pragma once

#include <QObject>
#include <QStringList>

namespace brevio {

class DesktopNotifications;
class TForm2;

// Where announced lines go: the notification window, or the desktop's notifications where the
// platform has them take its place (which hand back to the window whatever they cannot show).
// Keeps whether announced lines are still unseen: until the window or the notification is
// dismissed, or the main window opened.
class Announcer : public QObject
{
    Q_OBJECT
public:
    explicit Announcer(TForm2 &form2, QObject *parent = nullptr);

    void setDesktopNotifications(DesktopNotifications *notifications);
    DesktopNotifications *desktopNotifications() const { return notifications_; }

    void announce(const QStringList &lines);

    // While a first-run question waits for the user, the notification window (centred and on
    // top, as the question is) would hide it: lines for the window are put into it but it is
    // shown only once the hold ends.
    void holdWindow(bool hold);

    bool unseen() const { return unseen_; }
    void setUnseen(bool unseen);

signals:
    void unseenChanged(bool unseen);

private:
    void toWindow(const QStringList &lines);

    TForm2 &form2_;
    DesktopNotifications *notifications_ = nullptr;
    bool unseen_ = false;
    bool held_ = false;
    bool showWhenReleased_ = false;
};

} // namespace brevio
