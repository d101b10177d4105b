#include "app/singleinstance.h"
#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(BREVIO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.github.brevio.Brevio"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/brevio/brevio128.png")));
    // The program lives in the tray: hiding its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    brevio::SingleInstance instance(QDir::currentPath());
    if (instance.askRunningCopy())
        return 0;
    if (!instance.listen() && instance.askRunningCopy())
        return 0;

    brevio::Program program;
    QObject::connect(&instance, &brevio::SingleInstance::showRequested, program.Form1.get(),
                     &brevio::TForm1::MenuItem2Click);
    if (!brevio::StartUp(program))
        return program.Form1->Quitting ? 0 : 1;
    return app.exec();
}
