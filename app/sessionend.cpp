#include "app/sessionend.h"

#include "app/saveandquit.h"
#include "platform/endingsignals.h"

#include <QGuiApplication>
#include <QSessionManager>

#include <cstdlib>

namespace brevio {

namespace {

SessionEnd *instance = nullptr;

} // namespace

SessionEnd::SessionEnd(SaveAndQuit &quit, QObject *parent)
    : QObject(parent), quit_(quit), signals_(watchEndingSignals([this] { end(); }))
{
    instance = this;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    app->installEventFilter(this);
    connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) {
        if (started_)
            quit_.saveQuietly();
    });
    // The session would start us again at the next login in a folder of its choosing, beside
    // the copy that autostart launches: starting is left to the desktop entry.
    connect(app, &QGuiApplication::saveStateRequest, this, [](QSessionManager &manager) {
        manager.setRestartHint(QSessionManager::RestartNever);
    });
}

SessionEnd::~SessionEnd()
{
    instance = nullptr;
}

void SessionEnd::startUpDone()
{
    started_ = true;
    // Registered only now, after the start-up has used what saving needs, so that none of it
    // is torn down before this runs at exit.
    static const bool registered = std::atexit(&SessionEnd::atExit) == 0;
    (void)registered;
}

bool SessionEnd::eventFilter(QObject *watched, QEvent *event)
{
    // What Qt sends the application when the session manager tells it to end.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        end();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void SessionEnd::end()
{
    if (ended_)
        return;
    ended_ = true;
    if (started_)
        quit_.saveQuietly();
    // Before start-up is done there is nothing to leave the event loop for: the code behind
    // the question would go on. The quit policy ends a program inside a dialog on the spot.
    quit_.end(0, started_ ? SaveAndQuit::LeaveEventLoop : SaveAndQuit::AtOnce);
}

void SessionEnd::atExit()
{
    // Qt calls exit() when its connection to the X server breaks, at logout among other
    // times; the event loop never returns, so this is the last moment to save.
    if (instance && instance->started_ && !instance->ended_) {
        instance->ended_ = true;
        instance->quit_.saveQuietly();
    }
}

} // namespace brevio
