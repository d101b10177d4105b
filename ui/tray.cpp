#include "ui/tray.h"

#include "platform/latetray.h"
#include "platform/trayclicks.h"
#include "platform/trayimages.h"
#include "ui/trayicon.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace brevio {

namespace {

// Made once for each state, as the state icons are: the same icon handed over again is no
// change to the tray.
QIcon handedToTheTray(bool unseen, bool reachable)
{
    static QIcon handed[4];
    QIcon &icon = handed[(unseen ? 2 : 0) + (reachable ? 1 : 0)];
    if (icon.isNull())
        icon = trayImagesFor(trayStateIcon(unseen, reachable));
    return icon;
}

} // namespace

Tray::Tray(std::unique_ptr<LateTrayProbe> lateTray, QObject *parent)
    : QObject(parent), lateTray_(std::move(lateTray))
{
    // No parent: a window-modal question blocks every window whose transient parent chain
    // meets its own, and a menu parented to the main window would be one of them, so "close"
    // could not be chosen while a first-run question waits.
    PopupMenu1 = new QMenu;
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    MenuItem2 = PopupMenu1->addAction(QStringLiteral("show"));
    MenuItem2->setObjectName(QStringLiteral("MenuItem2"));
    MenuItem1 = PopupMenu1->addAction(QStringLiteral("close"));
    MenuItem1->setObjectName(QStringLiteral("MenuItem1"));
    connect(MenuItem2, &QAction::triggered, this, &Tray::showChosen);
    connect(MenuItem1, &QAction::triggered, this, &Tray::closeChosen);

    TrayIcon1 = new QSystemTrayIcon(handedToTheTray(false, true), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(QStringLiteral("Brevio"));
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Qt reports a double click as a click and then a double click: two clicks.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    emit clicked();
            });
    deliverTrayClicks(
        TrayIcon1, [this] { emit clicked(); }, this);
    TrayIcon1->show();

    available_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    watch_ = new QTimer(this);
    watch_->setInterval(1000);
    connect(watch_, &QTimer::timeout, this, &Tray::checkAvailability);
    if (lateTray_) {
        connect(lateTray_.get(), &LateTrayProbe::worthChecking, this, &Tray::checkAvailability);
        connect(lateTray_.get(), &LateTrayProbe::hostAppeared, this, [this](const QString &host) {
            if (missing_)
                emit lateTrayAppeared(host);
        });
    }
}

Tray::~Tray()
{
    delete TrayIcon1;
    delete PopupMenu1;
}

void Tray::setUnseen(bool unseen)
{
    if (unseen == unseen_)
        return;
    unseen_ = unseen;
    updateIcon();
}

void Tray::setReachable(bool reachable)
{
    if (reachable == reachable_)
        return;
    reachable_ = reachable;
    updateIcon();
}

void Tray::updateIcon()
{
    TrayIcon1->setIcon(handedToTheTray(unseen_, reachable_));
    TrayIcon1->setToolTip(trayStateToolTip(reachable_));
}

bool Tray::watchIfMissing()
{
    if (available_())
        return false;
    missing_ = true;
    watch_->start();
    if (lateTray_)
        lateTray_->check();
    return true;
}

void Tray::checkAvailability()
{
    if (!missing_)
        return;
    if (available_()) {
        missing_ = false;
        watch_->stop();
        emit arrived();
        return;
    }
    if (lateTray_)
        lateTray_->check();
}

} // namespace brevio
