#include "ui/placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace brevio {

void centerOnScreen(QWidget *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize frame = window->frameGeometry().size();
    const int x = area.x() + qMax(0, (area.width() - frame.width()) / 2);
    const int y = area.y() + qMax(0, (area.height() - frame.height()) / 2);
    window->move(x, y);
}

} // namespace brevio
