/*
 * Creates the parts that live for the whole run and connects them. Form1's signals start
 * refreshes, posts and quitting, and the tray's signals come back to Form1. Tracking reads its
 * input and reports its results through the TrackingHost overrides, which pass them to Form1, the
 * announcer and the tray. A late tray leads to restartFor, which hands the state to a new copy.
 */
#include "app/program.h"

#include "app/handover.h"
#include "platform/desktopnotifications.h"
#include "platform/latetray.h"
#include "platform/localetime.h"

#include <QTimer>

namespace brevio {

// Members are built in the order the header declares them, so Form2 exists when the announcer is
// given it; keep the windows first there.
Program::Program()
    : Form1(std::make_unique<TForm1>()), Form2(std::make_unique<TForm2>()), tracking(*this),
      tray(makeLateTrayProbe()), announcer(*Form2),
      quit([this] { return settingsNow(); }, [this] { tracking.cancel(); }),
      notifications_(desktopNotificationsIfNeeded())
{
    tracking.setTimeFormat(systemTimeFormat());
    TForm1 *form1 = Form1.get();
    QObject::connect(form1, &TForm1::refreshWanted, &tracking, &Tracking::RefreshMessages);
    QObject::connect(form1, &TForm1::sendWanted, &tracking, &Tracking::SendText);
    QObject::connect(form1, &TForm1::opened, &announcer, [this] { announcer.setUnseen(false); });
    // Only a save that worked lets the window quit. After OK in the failure box allowQuit is not
    // called and the program goes on.
    QObject::connect(form1, &TForm1::quitRequested, form1, [this, form1] {
        if (quit.saveForQuit(form1))
            form1->allowQuit();
    });
    QObject::connect(form1, &TForm1::closedForGood, form1,
                     [this] { quit.end(0, SaveAndQuit::LeaveEventLoop); });

    QObject::connect(&tray, &Tray::clicked, form1, &TForm1::TrayIcon1Click);
    QObject::connect(&tray, &Tray::showChosen, form1, &TForm1::MenuItem2Click);
    QObject::connect(&tray, &Tray::closeChosen, form1, &TForm1::MenuItem1Click);
    QObject::connect(&tray, &Tray::arrived, form1, [form1] { form1->setCloseBoxQuits(false); });
    QObject::connect(&tray, &Tray::lateTrayAppeared, form1,
                     [this](const QString &host) { restartFor(host); });

    QObject::connect(&announcer, &Announcer::unseenChanged, &tray, &Tray::setUnseen);
    if (notifications_)
        announcer.setDesktopNotifications(notifications_.get());
}

Program::~Program()
{
    // Runs before any member is destroyed, while the windows and the tray that the overrides use
    // still exist.
    tracking.cancel();
}

Settings Program::settingsNow() const
{
    // Called through quit at the moment of saving, so it gives the live values and not those read
    // at the start.
    return {userName(), Form1->serverUrl(), tracking.LastLineCount};
}

void Program::startWithoutTray()
{
    if (tray.watchIfMissing())
        Form1->showWithoutTray();
}

void Program::restartWhenALateTrayComes(std::vector<std::string> arguments, QString restartedFor)
{
    // Until this is called arguments_ is empty and restartFor returns at once, so a tray that
    // shows up during the first-run questions restarts nothing.
    arguments_ = std::move(arguments);
    restartedFor_ = std::move(restartedFor);
}

void Program::restartFor(const QString &host)
{
    // Checked again on each retry, as a tray may have arrived during the wait.
    if (arguments_.empty() || host == restartedFor_ || !tray.missing())
        return;
    // The retry is tied to Form1, so it lapses if the window goes first, and it copies host, whose
    // reference may not last 500 ms.
    if (tracking.posting()) {
        // A line on its way is neither lost nor sent twice: wait for its answer.
        QTimer::singleShot(500, Form1.get(), [this, host] { restartFor(host); });
        return;
    }
    RunState state = captureRunState(*this);
    state.restartedFor = host;
    // A restart that works does not return, so the destructor would not get to cancel this.
    tracking.cancel();
    restartInPlace(arguments_, state);
}

QByteArray Program::baseUrl() const
{
    return Form1->serverUrl();
}

QByteArray Program::userName() const
{
    return Form1->userName();
}

// Form1 holds the message as a QString; tracking gets it as UTF-8.
QByteArray Program::message() const
{
    return Form1->message().toUtf8();
}

bool Program::mainWindowVisible() const
{
    return Form1->isVisible();
}

bool Program::notificationsOn() const
{
    return Form1->notificationsOn();
}

void Program::showBoard(const QByteArray &text)
{
    Form1->showBoard(text);
}

void Program::growBoard(const QByteArray &board, const BoardChange &change)
{
    Form1->growBoard(board, change);
}

void Program::announce(const QStringList &lines)
{
    announcer.announce(lines);
}

void Program::postFinished(const QByteArray &text, bool delivered)
{
    Form1->postFinished(text, delivered);
}

void Program::serverReachable(bool reachable)
{
    tray.setReachable(reachable);
}

} // namespace brevio
