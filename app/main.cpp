#include "app/handover.h"
#include "app/sessionend.h"
#include "app/startup.h"
#include "platform/instanceguard.h"
#include "platform/memory.h"
#include "ui/trayicon.h"

#include <QApplication>
#include <QDir>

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

    const std::unique_ptr<brevio::InstanceGuard> instance =
        brevio::makeInstanceGuard(QDir::currentPath());
    if (!handedOver && instance->askRunningCopy())
        return 0;
    if (!instance->listen() && instance->askRunningCopy())
        return 0;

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
