#include "platform/trayimages.h"

#include <QIconEngine>
#include <QPixmap>

namespace brevio {

namespace {

// Answers a request scaled for the screen with the image made for the size before scaling:
// GetSystemMetrics(SM_CXSMICON) already counts the scale, so the tray's request counts it
// twice.
class UnscaledIconEngine : public QIconEngine
{
public:
    explicit UnscaledIconEngine(const QIcon &drawn) : drawn_(drawn) {}

    QIconEngine *clone() const override { return new UnscaledIconEngine(drawn_); }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return drawn_.actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return drawn_.pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override
    {
        return pixmap(scale > 1.0 ? (QSizeF(size) / scale).toSize() : size, mode, state);
    }
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        drawn_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return drawn_.availableSizes(mode, state);
    }

private:
    QIcon drawn_;
};

} // namespace

QIcon trayImagesFor(const QIcon &drawn)
{
    return QIcon(new UnscaledIconEngine(drawn));
}

} // namespace brevio
