#include "ui/trayclicks.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QWidget>

namespace brevio {

namespace {

// Qt creates the icon's window only once a tray is there, and again whenever a tray comes
// back, so the filter sits on the application and recognises the window by its class.
bool isTrayIconWindow(QObject *watched)
{
    return watched->isWidgetType() && watched->inherits("QSystemTrayIconSys");
}

} // namespace

TrayReleaseClicks::TrayReleaseClicks(QSystemTrayIcon *icon, std::function<void()> click,
                                     QObject *parent)
    : QObject(parent), icon_(icon), click_(std::move(click))
{
    qApp->installEventFilter(this);
}

TrayReleaseClicks::~TrayReleaseClicks()
{
    qApp->removeEventFilter(this);
}

bool TrayReleaseClicks::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
        break;
    default:
        return false;
    }
    if (!isTrayIconWindow(watched))
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    const Qt::MouseButton button = mouse->button();
    if (button != Qt::LeftButton && button != Qt::RightButton)
        return false; // the middle button keeps Qt's own handling
    if (event->type() != QEvent::MouseButtonRelease) {
        pressed_ = button;
        return true;
    }
    const bool inside =
        static_cast<QWidget *>(watched)->rect().contains(mouse->position().toPoint());
    const bool click = inside && pressed_ == button;
    pressed_ = Qt::NoButton;
    if (!click)
        return true;
    if (button == Qt::LeftButton) {
        click_();
    } else if (QMenu *menu = icon_->contextMenu()) {
        menu->popup(mouse->globalPosition().toPoint());
    }
    return true;
}

} // namespace brevio
