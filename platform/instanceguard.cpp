// The part of the one-copy rule that is the same everywhere: ask, and take over only once the
// name is free. The platform files know how to ask and how to take the name.
#include "platform/instanceguard.h"

#include <QThread>

namespace brevio {

// A copy that holds the name answers once its event loop runs, which is after Qt, the windows
// and the settings are up: measured from taking the name to the first answer, well under a
// second for the Linux program even with 32 copies starting at once on 2 cores, and up to a few
// seconds under Wine on a busy 2-core machine (docs/reliability.md). RunningCopyPatience, 10 s,
// leaves room for that several times over, and is still short enough that a copy started
// beside one that hangs in its start says so while the user still looks for a window.
InstanceGuard::Start InstanceGuard::start(std::chrono::milliseconds patience)
{
    const QDeadlineTimer deadline(patience);
    for (;;) {
        const Reply reply = ask(deadline);
        switch (reply) {
        case Reply::Heard:
            return Start::Shown;
        case Reply::Stranger:
            // Anyone may take a name: a user who does must not keep Brevio from starting.
            return Start::Unguarded;
        case Reply::Silent:
            return Start::Refused;
        case Reply::HungUp:
        case Reply::Absent:
            break;
        }
        switch (claim()) {
        case Claim::Ours:
            return Start::Running;
        case Claim::Unguarded:
            return Start::Unguarded;
        case Claim::Taken:
            // A holder that hung up and still holds the name is alive: a copy of an earlier
            // version, which closes without answering, or one that gave up waiting for us to
            // read its answer. Either has heard the request.
            if (reply == Reply::HungUp)
                return Start::Shown;
            break;
        }
        // Taken but not answering: the holder is between taking the name and listening, or
        // its queue is full. Its turn comes in microseconds; don't spin while it takes it.
        if (deadline.hasExpired())
            return Start::Refused;
        QThread::msleep(ulong(qBound(qint64(1), deadline.remainingTime(), qint64(10))));
    }
}

} // namespace brevio
