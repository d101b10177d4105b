#include "app/startup.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(BREVIO_VERSION));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/brevio/brevio128.png")));
    // The program lives in the tray: hiding its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    brevio::Program program;
    if (!brevio::StartUp(program))
        return program.Form1->Quitting ? 0 : 1;
    return app.exec();
}
