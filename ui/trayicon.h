#pragma once

#include <QIcon>
#include <QString>

namespace brevio {

// The tray icon for the program's state: a marker while announced lines are unseen, dimmed
// while the server cannot be reached.
QIcon trayStateIcon(const QIcon &base, bool unseen, bool reachable);
QString trayStateToolTip(bool reachable);

} // namespace brevio
