#include "app/handover.h"
#include "app/sessionend.h"
#include "app/startup.h"
#include "platform/instanceguard.h"
#include "platform/memory.h"
#include "ui/trayicon.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    brevio::returnLargeBuffersPromptly();

    // As started, before Qt takes its own options out: a restart in place repeats them.
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::optional<brevio::RunState> handedOver = brevio::takeHandedOverState();

    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(BREVIO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.github.brevio.Brevio"));
    QApplication::setWindowIcon(brevio::appIcon());
    // The program lives in the tray: hiding its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // A restart in place asks too: its own name went with the old image, and a copy that took
    // the name meanwhile is the one running now.
    const std::unique_ptr<brevio::InstanceGuard> instance =
        brevio::makeInstanceGuard(QDir::currentPath());
    switch (instance->start(brevio::RunningCopyPatience)) {
    case brevio::InstanceGuard::Start::Shown:
        return 0;
    case brevio::InstanceGuard::Start::Refused:
        // A copy holds the name, so it is alive, only not answering yet (or hung in its start).
        // Running beside it would make two copies that write the same brevio.cfg, one of which
        // no later start can reach; not running is undone by starting again.
        std::fprintf(
            stderr,
            "brevio: another copy is starting in this folder and has not answered "
            "within %d s; not starting a second one\n",
            int(std::chrono::duration_cast<std::chrono::seconds>(brevio::RunningCopyPatience)
                    .count()));
        return 3;
    case brevio::InstanceGuard::Start::Running:
    case brevio::InstanceGuard::Start::Unguarded:
        break;
    }

    brevio::Program program;
    QObject::connect(instance.get(), &brevio::InstanceGuard::showRequested, program.Form1.get(),
                     &brevio::TForm1::MenuItem2Click);
    // Logging out, SIGTERM and the like save the settings as "close" does.
    brevio::SessionEnd sessionEnd(program.quit);
    if (handedOver)
        brevio::applyRunState(program, *handedOver);
    else if (!brevio::StartUp(program))
        return program.Form1->quitting() ? 0 : 1;
    sessionEnd.startUpDone();
    program.restartWhenALateTrayComes(arguments, handedOver ? handedOver->restartedFor : QString());
    return app.exec();
}
