#include "app/sessionend.h"

#include "settings/settingsfile.h"
#include "ui/form1.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace brevio {

namespace {

constexpr int Signals[] = {SIGTERM, SIGHUP, SIGINT};

// Written by the handler, read by the event loop. Both ends are non-blocking: a handler must
// never wait, and a burst of signals that fills the pipe has said all it needs to.
int signalPipe[2] = {-1, -1};
SessionEnd *instance = nullptr;

extern "C" void onEndingSignal(int number)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

SessionEnd::SessionEnd(TForm1 &form1, QObject *parent) : QObject(parent), form1_(form1)
{
    instance = this;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &SessionEnd::onSignal);
        struct sigaction action
        {
        };
        action.sa_handler = onEndingSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int number : Signals) {
            struct sigaction before
            {
            };
            // A signal ignored when we were started (nohup, a background job's SIGINT) stays
            // ignored: whoever started us asked for that.
            if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
                ::sigaction(number, &action, nullptr);
        }
    } else {
        std::perror("brevio: the session's end cannot be watched");
    }

    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    app->installEventFilter(this);
    connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) {
        if (started_)
            save();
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
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : Signals) {
        struct sigaction now
        {
        };
        if (::sigaction(number, nullptr, &now) == 0 && now.sa_handler == onEndingSignal)
            ::sigaction(number, &action, nullptr);
    }
    delete notifier_;
    for (int &fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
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
    // What Qt sends the application when the X session manager tells it to end.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        end();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void SessionEnd::onSignal()
{
    unsigned char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    end();
}

void SessionEnd::save()
{
    try {
        form1_.saveSettings();
    } catch (const IoError &error) {
        std::fprintf(stderr, "%s: %s.\n", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(error.message()));
    }
}

void SessionEnd::end()
{
    if (ended_)
        return;
    ended_ = true;
    if (started_)
        save();
    // From the program's own event loop it leaves the way "close" does. Inside a dialog's loop
    // (a first-run question, an error box) leaving that loop would only let the code behind
    // the dialog go on, so the program ends on the spot: the settings are written already.
    if (started_ && QThread::currentThread()->loopLevel() == 1) {
        QCoreApplication::exit(0);
        return;
    }
    std::fflush(nullptr);
    ::_exit(0);
}

void SessionEnd::atExit()
{
    // Qt calls exit() when its connection to the X server breaks, at logout among other
    // times; the event loop never returns, so this is the last moment to save.
    if (instance && instance->started_ && !instance->ended_) {
        instance->ended_ = true;
        instance->save();
    }
}

} // namespace brevio
