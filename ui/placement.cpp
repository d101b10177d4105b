#include "ui/placement.h"

#include "platform/windowframes.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVariant>
#include <QWidget>

namespace brevio {

void centerOnScreen(QWidget *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // A window manager that lets a window go (hidden, so withdrawn) may erase the frame it
    // announced or set it to no frame at all, and by the time the window is shown again it has
    // not said anything new yet: the frame it will give is the one it gave before.
    std::optional<QMargins> extents = announcedFrame(window);
    constexpr char Known[] = "brevioFrameExtents";
    const QVariant known = window->property(Known);
    if (extents && (!extents->isNull() || !known.isValid()))
        window->setProperty(Known, QVariant::fromValue(*extents));
    else if (known.isValid())
        extents = known.value<QMargins>();
    if (extents)
        forgetFrameWait(window);
    else
        whenFrameAnnounced(window, [window] { centerOnScreen(window); });
    const QSize frame = extents ? window->size().grownBy(*extents) : window->frameGeometry().size();
    const int x = area.x() + qMax(0, (area.width() - frame.width()) / 2);
    const int y = area.y() + qMax(0, (area.height() - frame.height()) / 2);
    if (extents) {
        // The client area, inside the frame by the margins the window manager gave.
        const QRect client(QPoint(x + extents->left(), y + extents->top()), window->size());
        window->setGeometry(client);
    } else {
        // move() places the frame's corner by the margins Qt knows.
        window->move(x, y);
    }
}

} // namespace brevio
