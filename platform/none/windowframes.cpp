#include "platform/windowframes.h"

namespace brevio {

// Qt knows the frame it asks the system for, before the window is shown: nothing to announce,
// and a window that stays on top is kept there by the system itself.
std::optional<QMargins> announcedFrame(QWidget *)
{
    return std::nullopt;
}

void requestFrame(QWidget *) {}

void whenFrameAnnounced(QWidget *, std::function<void()>) {}

void forgetFrameWait(QWidget *) {}

void keepAbove(QWidget *) {}

} // namespace brevio
