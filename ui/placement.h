#pragma once

class QWidget;

namespace brevio {

// Centres a top-level window, its frame included, in its screen's available area (the screen
// less the panels); one larger than that keeps its top left corner at the area's. The frame is
// the one the window manager announced where it says (platform/windowframes.h), else Qt's.
void centerOnScreen(QWidget *window);

} // namespace brevio
