// The baseline the program is measured against: a Qt 6 program with one tray icon, nothing else.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon tray(QIcon(pixmap));
    tray.setToolTip(QStringLiteral("minimal"));
    tray.show();
    return app.exec();
}
