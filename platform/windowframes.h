#pragma once

#include <QMargins>

#include <functional>
#include <optional>

class QWidget;

namespace brevio {

// What the window manager says about the frame it puts around a top-level window, where Qt's
// own idea of it can lag behind (X11: _NET_FRAME_EXTENTS). Where the platform has nothing to
// add (Windows, where Qt computes the frame itself), every function here does nothing.

// The frame around `window` as the window manager announced it, in the window's own pixels;
// nothing where it has not said (or never says).
std::optional<QMargins> announcedFrame(QWidget *window);

// Asks the window manager for the frame it will give `window`, before the window is first
// shown, so the first placement already counts the title bar.
void requestFrame(QWidget *window);

// Calls `placeAgain` once when the window manager announces `window`'s frame later, for a
// window placed before it had said; `forgetFrameWait` takes that back.
void whenFrameAnnounced(QWidget *window, std::function<void()> placeAgain);
void forgetFrameWait(QWidget *window);

// Asks the window manager again to keep `window` above the others, for a window it has just
// taken back from the withdrawn state and whose stacking state it may have erased.
void keepAbove(QWidget *window);

} // namespace brevio
