#pragma once

#include <QObject>

#include <memory>

namespace brevio {

class SaveAndQuit;

// The ways a desktop session ends the program, each met as "close" in the tray menu meets it:
// the settings are saved (when brevio.cfg is still there), then the program ends with 0. There
// is no dialog, as nobody is there to answer one at logout: a failed write goes to standard
// error.
//  - The session manager: its request to save (commitDataRequest; on Windows the session's
//    WM_QUERYENDSESSION) saves, and its order to end (a Quit event for the application) ends
//    the program.
//  - The platform's own ways (platform/endingsignals.h: SIGTERM, SIGHUP, SIGINT on Linux).
//  - The X server going away: Qt then ends the program itself with exit(1), and the settings
//    are saved on that way out.
class SessionEnd : public QObject
{
    Q_OBJECT
public:
    explicit SessionEnd(SaveAndQuit &quit, QObject *parent = nullptr);
    ~SessionEnd() override;
    SessionEnd(const SessionEnd &) = delete;
    SessionEnd &operator=(const SessionEnd &) = delete;

    // Until start-up has filled the main window there is nothing of the user's to save: an
    // end before that writes nothing.
    void startUpDone();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void end();
    static void atExit();

    SaveAndQuit &quit_;
    std::unique_ptr<QObject> signals_;
    bool started_ = false;
    bool ended_ = false;
};

} // namespace brevio
