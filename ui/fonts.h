#pragma once

#include <QFont>
#include <QString>

class QAbstractButton;

namespace brevio {

// The faces the windows ask for, at the pixel sizes they were laid out for. All of them ship
// with every Windows installation (Arial, Tahoma); Linux finds them through fontconfig's
// metric-compatible stand-ins (Liberation Sans for Arial), so a caption measures the same on
// both. A narrow caption is Arial condensed by stretch, not "Arial Narrow", which only
// Microsoft Office installs.
QFont controlsFont();
QFont narrowFont();
QFont boardFont();
QFont notifyFont();

// `font`, made to fit `text` into `room` pixels: the font itself when it fits, else a narrower
// stretch of it (down to Condensed), else the largest smaller size of that which fits.
QFont fittingFont(const QFont &font, const QString &text, qreal room);

// The pixels `button`'s style leaves its caption at the button's present size.
qreal captionRoom(const QAbstractButton *button);

// Gives `button` `face`, and from then on, whenever its size, style or screen changes, the
// stretch or size of `face` that shows its caption whole.
void keepCaptionWhole(QAbstractButton *button, const QFont &face);

} // namespace brevio
