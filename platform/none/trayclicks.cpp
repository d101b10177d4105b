#include "platform/trayclicks.h"

namespace brevio {

// Qt's own tray reports a click on the button's release and opens the menu on the right
// button's release: nothing to add.
void deliverTrayClicks(QSystemTrayIcon *, std::function<void()>, QObject *) {}

} // namespace brevio
