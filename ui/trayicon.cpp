#include "ui/trayicon.h"

#include <QImageReader>
#include <QPainter>
#include <QPixmap>

namespace brevio {

namespace {

const QImage &largeImage()
{
    static const QImage image = [] {
        // Read as the PNG it is: left to find the format, Qt first loads every image format
        // plugin to ask it, and they stay loaded all day.
        QImageReader reader(QStringLiteral(":/brevio/brevio128.png"), "png");
        reader.setAutoDetectImageFormat(false);
        return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }();
    return image;
}

// Grey, at a little over half the opacity: still a clear shape on dark and light panels at
// 16 px, but plainly not the live teal one.
QImage dimmed(const QImage &image)
{
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb c = line[x];
            const int grey = qGray(c);
            line[x] = qRgba(grey, grey, grey, qAlpha(c) * 11 / 20);
        }
    }
    return out;
}

} // namespace

QImage trayStateImage(const QImage &source, int size, bool unseen, bool reachable)
{
    QImage base = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!reachable)
        base = dimmed(base);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage((size - base.width()) / 2, (size - base.height()) / 2, base);
    if (unseen) {
        // Half the icon wide, so a panel that scales the icon down still shows it; the white
        // ring keeps it apart from the bubble and from a red or dark panel.
        const qreal ring = qMax(1.0, size / 16.0);
        const qreal d = size / 2.0;
        p.setPen(QPen(Qt::white, ring));
        p.setBrush(QColor(220, 40, 40));
        p.drawEllipse(QRectF(size - d - ring / 2, ring / 2, d, d));
    }
    p.end();
    return image;
}

QIcon trayStateIcon(bool unseen, bool reachable)
{
    // Drawn once per state: a panel asks for the pixmaps each time the icon changes.
    static QIcon drawn[4];
    QIcon &icon = drawn[(unseen ? 2 : 0) + (reachable ? 1 : 0)];
    if (icon.isNull()) {
        for (int size : IconSizes)
            icon.addPixmap(
                QPixmap::fromImage(trayStateImage(largeImage(), size, unseen, reachable)));
    }
    return icon;
}

QIcon appIcon()
{
    return trayStateIcon(false, true);
}

QString trayStateToolTip(bool reachable)
{
    return reachable ? QStringLiteral("Brevio") : QStringLiteral("Brevio: server not reachable");
}

} // namespace brevio
