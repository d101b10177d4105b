// The part of the one-copy rule that is the same everywhere: ask, and take over only once the
// name is free. The platform files know how to ask and how to take the name.
#include "platform/instanceguard.h"

#include <QThread>

namespace brevio {

// A copy that holds the name answers once its event loop runs, after Qt, its windows and its
// settings are up. From the first of 32 copies started at once to the last that gave way: for
// the Linux program 0.2 s as a rule and 3.0 s at the slowest of some 600 rounds, 1.2 s on 2
// busy cores; under Wine, where each start loads Qt afresh, up to 2.9 s on 2 cores and 5.8 s
// on 2 busy ones (docs/reliability.md, "Many copies at once"). RunningCopyPatience, 10 s,
// covers the worst of these with room to spare and is still short enough that a copy started
// beside one that hangs in its start says so while the user is still waiting for a window.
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
