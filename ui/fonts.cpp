#include "ui/fonts.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QEvent>
#include <QFontMetricsF>
#include <QStyle>
#include <QStyleOptionButton>

namespace brevio {

namespace {

QFont face(const QString &family, int pixels)
{
    QFont font(family);
    font.setPixelSize(pixels);
    // Where the family is missing, a sans serif stands in, never the system's serif default.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Arial Narrow's letters are about 82 % of Arial's width.
constexpr int NarrowStretch = 82;
constexpr int MostCondensed = QFont::Condensed;

bool fits(const QFont &font, const QString &text, qreal room)
{
    return QFontMetricsF(font).horizontalAdvance(text) <= room;
}

// Re-fits a button's caption when what it is measured against changes.
class CaptionFitter : public QObject
{
public:
    CaptionFitter(QAbstractButton *button, const QFont &face) : QObject(button), face_(face)
    {
        button->installEventFilter(this);
        fit(button);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::StyleChange:
        case QEvent::ScreenChangeInternal:
            fit(static_cast<QAbstractButton *>(watched));
            break;
        default:
            break;
        }
        return false;
    }

private:
    QFont face_;

    void fit(QAbstractButton *button) const
    {
        const QFont fitted = fittingFont(face_, button->text(), captionRoom(button));
        if (fitted != button->font())
            button->setFont(fitted);
    }
};

} // namespace

QFont controlsFont()
{
    return face(QStringLiteral("Arial"), 12);
}

QFont narrowFont()
{
    QFont font = controlsFont();
    font.setStretch(NarrowStretch);
    return font;
}

QFont boardFont()
{
    return face(QStringLiteral("Tahoma"), 13);
}

QFont notifyFont()
{
    return face(QStringLiteral("Arial"), 13);
}

QFont fittingFont(const QFont &font, const QString &text, qreal room)
{
    if (fits(font, text, room))
        return font;
    // Widths follow the stretch closely: start from the one that should just fit and step
    // down from there for what hinting adds.
    QFont narrower = font;
    const int stretch = font.stretch() > 0 ? font.stretch() : int(QFont::Unstretched);
    const qreal width = QFontMetricsF(font).horizontalAdvance(text);
    for (int s = qMin(stretch - 1, int(stretch * room / width)); s >= MostCondensed; --s) {
        narrower.setStretch(s);
        if (fits(narrower, text, room))
            return narrower;
    }
    // Condensed further than this, letters run into each other: smaller is more legible.
    narrower.setStretch(MostCondensed);
    const int pixels = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
    for (int size = pixels - 1; size > 1; --size) {
        narrower.setPixelSize(size);
        if (fits(narrower, text, room))
            return narrower;
    }
    return narrower;
}

qreal captionRoom(const QAbstractButton *button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const bool check = qobject_cast<const QCheckBox *>(button) != nullptr;
    const QRect contents = button->style()->subElementRect(
        check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
    // The style draws the caption a pixel or two in from the contents' edges.
    return contents.width() - (check ? 2 : 4);
}

void keepCaptionWhole(QAbstractButton *button, const QFont &face)
{
    new CaptionFitter(button, face);
}

} // namespace brevio
