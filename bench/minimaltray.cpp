// The baseline the program is measured against: a Qt 6 program with one tray icon, nothing else.
// With --line-edit it also creates (and does not show) a window with one line edit, which is
// what any window with a text field costs at start: a line edit lays out its text when it is
// created, and that loads the font database.
#include <QApplication>
#include <QIcon>
#include <QLineEdit>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<QWidget> window;
    if (QApplication::arguments().contains(QStringLiteral("--line-edit"))) {
        window = std::make_unique<QWidget>();
        new QLineEdit(window.get());
    }
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("minimal"));
    tray.show();
    return app.exec();
}
