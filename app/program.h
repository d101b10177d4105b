#pragma once

#include "app/saveandquit.h"
#include "tracking/tracking.h"
#include "ui/announcer.h"
#include "ui/form1.h"
#include "ui/form2.h"
#include "ui/tray.h"

#include <memory>
#include <string>
#include <vector>

namespace brevio {

class DesktopNotifications;

// Everything that lives for the whole run, wired together: the two windows, the refresh and
// send (which read the windows' live fields and tell them what to show), the tray, where
// announcements go, and how the program saves and ends.
class Program : public TrackingHost
{
public:
    Program();
    ~Program() override;
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // When no tray is there: the main window is shown and its close box quits, until one comes.
    void startWithoutTray();
    // Arms the restart in place (app/handover.h): from now on a tray that only a fresh start
    // can use restarts the program, with `arguments` as it was started, once per tray host;
    // not for `restartedFor`, the one it was restarted for already. Nothing restarts here.
    void restartWhenALateTrayComes(std::vector<std::string> arguments, QString restartedFor);

    std::unique_ptr<TForm1> Form1;
    std::unique_ptr<TForm2> Form2;
    Tracking tracking;
    Tray tray;
    Announcer announcer;
    SaveAndQuit quit;

    // TrackingHost
    QByteArray baseUrl() const override;
    QByteArray userName() const override;
    QByteArray message() const override;
    bool mainWindowVisible() const override;
    bool notificationsOn() const override;
    void showBoard(const QByteArray &text) override;
    void growBoard(const QByteArray &board, const BoardChange &change) override;
    void announce(const QStringList &lines) override;
    void postFinished(const QByteArray &text, bool delivered) override;
    void serverReachable(bool reachable) override;

private:
    // What brevio.cfg holds when the program ends now.
    Settings settingsNow() const;
    void restartFor(const QString &host);

    std::unique_ptr<DesktopNotifications> notifications_;
    std::vector<std::string> arguments_;
    QString restartedFor_;
};

} // namespace brevio
