#include "platform/desktopnotifications.h"

namespace brevio {

// The notification window stays on top without taking the focus: it is the announcement.
std::unique_ptr<DesktopNotifications> desktopNotificationsIfNeeded()
{
    return nullptr;
}

} // namespace brevio
