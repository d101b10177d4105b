#pragma once

#include <QObject>

class QSocketNotifier;

namespace brevio {

class TForm1;

// The ways a desktop session ends the program, each met as "close" in the tray menu meets it:
// the settings are saved (when brevio.cfg is still there), then the program ends with 0. There
// is no dialog, as nobody is there to answer one at logout: a failed write goes to standard
// error.
//  - SIGTERM (the session, systemd), SIGHUP (the terminal or the session's leader gone),
//    SIGINT (Ctrl-C). The handler only writes the signal's number into a pipe that the event
//    loop watches; everything else happens there.
//  - The X session manager: its request to save (commitDataRequest) saves, and its order to
//    end (a Quit event for the application) ends the program.
//  - The X server going away: Qt then ends the program itself with exit(1), and the settings
//    are saved on that way out.
class SessionEnd : public QObject
{
    Q_OBJECT
public:
    explicit SessionEnd(TForm1 &form1, QObject *parent = nullptr);
    ~SessionEnd() override;
    SessionEnd(const SessionEnd &) = delete;
    SessionEnd &operator=(const SessionEnd &) = delete;

    // Until start-up has filled the main window there is nothing of the user's to save: an
    // end before that writes nothing.
    void startUpDone();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onSignal();
    void save();
    void end();
    static void atExit();

    TForm1 &form1_;
    QSocketNotifier *notifier_ = nullptr;
    bool started_ = false;
    bool ended_ = false;
};

} // namespace brevio
