#pragma once

#include "settings/settingsfile.h"

#include <functional>

class QWidget;

namespace brevio {

// How the program saves its settings on the way out, and the one way out there is. "close" in
// the tray menu, the close box of a window without a tray and the session's end all come
// through here.
class SaveAndQuit
{
public:
    enum How
    {
        // Leaves the program's event loop, so everything is torn down in order.
        LeaveEventLoop,
        // Ends the process on the spot: from inside a dialog's loop, or after the exception
        // box's Cancel, whose text promises it.
        AtOnce,
    };

    // `current` gives what is saved, `stopWork` ends any request under way.
    SaveAndQuit(std::function<Settings()> current, std::function<void()> stopWork);

    // Writes brevio.cfg as "close" does: only when it is still there (a file deleted while the
    // program ran is not written again). Throws IoError.
    void save();
    // Saves for "close": a failure is shown in the exception box (parented to `boxParent`),
    // whose OK returns false (the program goes on) and whose Cancel ends the program at once
    // with 1. False as well while an earlier save still waits for its box.
    bool saveForQuit(QWidget *boxParent);
    // Saves for the session's end: nobody is there to answer a dialog, so a failure goes to
    // standard error.
    void saveQuietly();

    void end(int code, How how);
    // Tests replace what ending does.
    void setEnd(std::function<void(int)> end) { end_ = std::move(end); }

private:
    std::function<Settings()> current_;
    std::function<void()> stopWork_;
    std::function<void(int)> end_;
    bool saving_ = false;
};

} // namespace brevio
