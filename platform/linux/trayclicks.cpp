#include "platform/trayclicks.h"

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

// Qt's own XEmbed tray icon window (class QSystemTrayIconSys, a top-level widget of its own)
// reports a click and opens the context menu on the press. Left release inside the icon calls
// `click`, right release opens the icon's context menu at the mouse; a double click is two
// presses and two releases, so two clicks. A StatusNotifierItem tray has no such window: there
// the panel decides when to call Activate, and this filter sees nothing.
class TrayReleaseClicks : public QObject
{
public:
    TrayReleaseClicks(QSystemTrayIcon *icon, std::function<void()> click, QObject *parent);
    ~TrayReleaseClicks() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QSystemTrayIcon *icon_;
    std::function<void()> click_;
    // The button pressed on the icon, so only a release that ends a press there counts.
    Qt::MouseButton pressed_ = Qt::NoButton;
};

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

} // namespace

void deliverTrayClicks(QSystemTrayIcon *icon, std::function<void()> click, QObject *owner)
{
    new TrayReleaseClicks(icon, std::move(click), owner);
}

} // namespace brevio
