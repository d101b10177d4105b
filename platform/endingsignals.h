#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace brevio {

// The ways a platform tells a program to end outside Qt's session management: on Linux the
// signals a session, a terminal or systemd sends (SIGTERM, SIGHUP, SIGINT). `end` runs from the
// event loop, never from a signal handler. Nothing on platforms whose session end reaches Qt
// itself (Windows: WM_QUERYENDSESSION arrives as Qt's commitDataRequest).
std::unique_ptr<QObject> watchEndingSignals(std::function<void()> end);

} // namespace brevio
