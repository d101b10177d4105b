#pragma once

class QWidget;

namespace brevio {

// Centres a top-level window, its frame included, in its screen's available area (the screen
// less the panels); one larger than that keeps its top left corner at the area's.
void centerOnScreen(QWidget *window);

// Asks an X11 window manager for the frame it will put around `window` before the window is
// first shown (_NET_REQUEST_FRAME_EXTENTS), so the first centring already counts the title
// bar. Creates the window's native handle; does nothing elsewhere.
void requestFrameExtents(QWidget *window);

// Asks an X11 window manager again to keep `window` above the others, for a window it has
// just taken back from the withdrawn state. Does nothing elsewhere.
void keepAbove(QWidget *window);

} // namespace brevio
