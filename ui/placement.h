#pragma once

class QWidget;

namespace brevio {

// Centres a top-level window on its screen; one larger than the screen keeps its top left
// corner at the screen's.
void centerOnScreen(QWidget *window);

} // namespace brevio
