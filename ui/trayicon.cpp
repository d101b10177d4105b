#include "ui/trayicon.h"

#include <QPainter>
#include <QPixmap>

namespace brevio {

QIcon trayStateIcon(const QIcon &base, bool unseen, bool reachable)
{
    if (!unseen && reachable)
        return base;
    QIcon icon;
    for (int size : {16, 22, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(reachable ? 1.0 : 0.4);
        p.drawPixmap(0, 0, base.pixmap(size, size));
        if (unseen) {
            p.setOpacity(1.0);
            const int d = size * 7 / 16;
            p.setPen(QPen(Qt::white, qMax(1, size / 16)));
            p.setBrush(QColor(220, 40, 40));
            p.drawEllipse(QRect(size - d - 1, 0, d, d));
        }
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QString trayStateToolTip(bool reachable)
{
    return reachable ? QStringLiteral("Brevio") : QStringLiteral("Brevio: server not reachable");
}

} // namespace brevio
