#pragma once

#include <QIcon>

namespace brevio {

// `drawn` as the system's tray should be handed it. Qt on Windows asks the tray's icon for the
// small-icon size times the screen's scale (25 px at 125 %) and Windows then shrinks that
// image to the small-icon size again (20 px): there the icon answers with the image made for
// the small-icon size itself. Elsewhere `drawn` is handed over as it is.
QIcon trayImagesFor(const QIcon &drawn);

} // namespace brevio
