#pragma once

#include "server/boardtext.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace brevio {

class Program;

// What a running copy hands to the copy that replaces it in the same process: everything the
// user sees or typed, so a restart is invisible but for the windows being drawn again.
struct RunState
{
    QByteArray userName; // as posted: the stored bytes until Edit3 is edited
    QString message;     // Edit2, typed and not sent yet
    bool messageNotSent = false;
    QByteArray serverUrl; // the real one, not Edit1's masked text
    qint32 lastLineCount = 0;
    bool notificationsOn = true;
    bool mainWindowShown = false;
    QString notification; // Form2's lines, not dismissed yet
    bool notificationShown = false;
    bool unseen = false;
    // The last board taken, so the first board after the restart is compared with it: at a
    // board's cap the count alone cannot tell the new lines.
    std::optional<BoardText> board;
    // The tray host the restart was for: the new copy does not restart for it again, whatever
    // Qt makes of it.
    QString restartedFor;

    bool operator==(const RunState &) const = default;
};

QByteArray encodeRunState(const RunState &state);
std::optional<RunState> decodeRunState(const QByteArray &bytes);

RunState captureRunState(const Program &program);
// Puts `state` into freshly made windows, in place of reading brevio.cfg.
void applyRunState(Program &program, const RunState &state);

// Starts this program again in this process (same PID, arguments and working directory) with
// `state` handed over, the platform's way (platform/handoverchannel.h). Returns only when that
// failed.
void restartInPlace(const std::vector<std::string> &arguments, const RunState &state);
// The state a restart handed over, once; nothing in a normal start.
std::optional<RunState> takeHandedOverState();

} // namespace brevio
