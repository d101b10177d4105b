#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

namespace brevio {

// The sizes every icon set of the program holds: what window managers, task bars and trays ask
// for, up to the large image they are all drawn from.
inline constexpr int IconSizes[] = {16, 20, 22, 24, 32, 40, 48, 64, 128};

// The program's icon at each of IconSizes, every size drawn from the 128 px image, so nothing
// is a blurry upscale of a small one (high-density screens ask for twice the size).
QIcon appIcon();

// One size of the tray icon for the program's state: the bubble filling the square, a red
// marker at its top right while announced lines are unseen, grey and faded while the server
// cannot be reached.
QImage trayStateImage(const QImage &source, int size, bool unseen, bool reachable);
QIcon trayStateIcon(bool unseen, bool reachable);
QString trayStateToolTip(bool reachable);

} // namespace brevio
