#include "app/handover.h"
#include "app/latetray.h"
#include "app/sessionend.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "ui/trayicon.h"

#include <QApplication>
#include <QDir>

#include <malloc.h>

int main(int argc, char *argv[])
{
    // A board arrives as a few large buffers that live only for one refresh. Without a fixed
    // threshold glibc raises it after the first such buffer is freed and serves the next ones
    // from the heap, which a program running all day then never gives back.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    // As started, before Qt takes its own options out: a restart in place repeats them.
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::optional<brevio::RunState> handedOver = brevio::takeHandedOverState();

    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(BREVIO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.github.brevio.Brevio"));
    QApplication::setWindowIcon(brevio::appIcon());
    // The program lives in the tray: hiding its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    brevio::SingleInstance instance(QDir::currentPath());
    if (!handedOver && instance.askRunningCopy())
        return 0;
    if (!instance.listen() && instance.askRunningCopy())
        return 0;

    brevio::Program program;
    QObject::connect(&instance, &brevio::SingleInstance::showRequested, program.Form1.get(),
                     &brevio::TForm1::MenuItem2Click);
    // Logging out, SIGTERM and the like save the settings as "close" does.
    brevio::SessionEnd sessionEnd(*program.Form1);
    if (handedOver)
        brevio::applyRunState(program, *handedOver);
    else if (!brevio::StartUp(program))
        return program.Form1->Quitting ? 0 : 1;
    sessionEnd.startUpDone();
    brevio::LateTray lateTray(program, arguments,
                              handedOver ? handedOver->restartedFor : QString());
    return app.exec();
}
