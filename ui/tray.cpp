// The tray side of the main window: the icon and its menu, hiding instead of closing, and
// quitting with the settings saved.
#include "settings/settingsfile.h"
#include "ui/exceptionbox.h"
#include "ui/form1.h"
#include "ui/trayclicks.h"
#include "ui/trayicon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScopedValueRollback>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

namespace brevio {

void TForm1::createTray()
{
    setWindowIcon(appIcon());

    // No parent: a window-modal question blocks every window whose transient parent chain
    // meets its own, and a menu parented to this window would be one of them, so "close"
    // could not be chosen while a first-run question waits.
    PopupMenu1 = new QMenu;
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    MenuItem2 = PopupMenu1->addAction(QStringLiteral("show"));
    MenuItem2->setObjectName(QStringLiteral("MenuItem2"));
    MenuItem1 = PopupMenu1->addAction(QStringLiteral("close"));
    MenuItem1->setObjectName(QStringLiteral("MenuItem1"));
    connect(MenuItem2, &QAction::triggered, this, &TForm1::MenuItem2Click);
    connect(MenuItem1, &QAction::triggered, this, &TForm1::MenuItem1Click);

    TrayIcon1 = new QSystemTrayIcon(appIcon(), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(QStringLiteral("Brevio"));
    TrayIcon1->setContextMenu(PopupMenu1);
    // A StatusNotifierItem panel calls Activate, which arrives here as a click; an XEmbed
    // icon's presses are taken over by TrayReleaseClicks, which acts on the release.
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Qt reports a double click as a click and then a double click: two clicks.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    TrayIcon1Click();
            });
    new TrayReleaseClicks(
        TrayIcon1, [this] { TrayIcon1Click(); }, this);
    TrayIcon1->show();

    trayAvailable_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    trayWatch_ = new QTimer(this);
    trayWatch_->setInterval(1000);
    connect(trayWatch_, &QTimer::timeout, this, [this] {
        if (trayAvailable_()) {
            trayMissing_ = false;
            trayWatch_->stop();
        }
    });
    // A normal quit leaves the event loop; the exception box's Cancel ends the program on the
    // spot, as its text promises, without saving or waiting for anything.
    exit_ = [](int code) {
        if (code == 0)
            QCoreApplication::exit(0);
        else
            ::_exit(code);
    };
}

TForm1::~TForm1()
{
    tracking.cancel();
    delete TrayIcon1;
    delete PopupMenu1;
}

void TForm1::setTrayAvailability(std::function<bool()> available)
{
    trayAvailable_ = std::move(available);
}

void TForm1::startWithoutTray()
{
    if (trayAvailable_())
        return;
    // Nobody could reach a window hidden without a tray: show it, let its close box quit, and
    // go back to the tray as soon as one appears.
    trayMissing_ = true;
    trayWatch_->start();
    bringToFront();
}

void TForm1::bringToFront()
{
    show();
    raise();
    activateWindow();
}

void TForm1::TrayIcon1Click()
{
    setVisible(true);
    bringToFront();
}

void TForm1::MenuItem2Click()
{
    bringToFront();
}

void TForm1::MenuItem1Click()
{
    if (!saveForQuit())
        return;
    Quitting = true;
    close();
}

void TForm1::saveSettings()
{
    const QString path = QString::fromLatin1(SettingsFileName);
    if (settingsFileReadable(path))
        writeSettingsFile(path, {userName(), serverUrl_, tracking.LastLineCount});
}

bool TForm1::saveForQuit()
{
    // The failure box leaves the tray menu working: a second "close" meanwhile waits for it.
    if (saving_)
        return false;
    const QScopedValueRollback<bool> saving(saving_, true);
    try {
        saveSettings();
    } catch (const IoError &error) {
        if (!showExceptionBox(error.message(), this)) {
            tracking.cancel();
            exit_(1);
        }
        return false;
    }
    return true;
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Without a tray the close box is the way out; a close in progress cannot start another.
    if (!Quitting && trayMissing_) {
        if (!saveForQuit()) {
            event->ignore();
            return;
        }
        Quitting = true;
    }
    hide();
    if (!Quitting) {
        event->ignore();
        return;
    }
    event->accept();
    tracking.cancel();
    exit_(0);
}

} // namespace brevio
