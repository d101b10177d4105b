#pragma once

#include <QObject>

#include <functional>

class QSystemTrayIcon;

namespace brevio {

// How clicks on the tray icon reach the program beyond Qt's own `activated` signal. Users
// expect a click to act when the button is released, as buttons do. Qt's Windows tray and a
// StatusNotifierItem panel already behave so; Qt's XEmbed icon acts on the press, so there the
// presses are taken over: a left release on the icon calls `click`, a right release opens the
// icon's context menu at the mouse. Lives as long as `owner`.
void deliverTrayClicks(QSystemTrayIcon *icon, std::function<void()> click, QObject *owner);

} // namespace brevio
