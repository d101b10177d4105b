#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace brevio {

// One running copy per user and working directory, so two copies never fight over the same
// brevio.cfg. The running copy holds a channel named after the user and the directory; a later
// start asks it over that channel to show its window, and ends once it has answered. Only a
// copy of the same user may answer or ask.
class InstanceGuard : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    enum class Start
    {
        Running,   // this copy holds the name now
        Shown,     // the running copy was asked to show its window: this one ends
        Unguarded, // no guard to be had (the name is another user's): this copy runs anyway
        Refused,   // a running copy holds the name but did not answer in time
    };
    // Asks the running copy, or becomes it once there is none. A copy that holds the name but
    // does not answer yet (still starting) is asked again until `patience` runs out.
    Start start(std::chrono::milliseconds patience);

signals:
    void showRequested();

protected:
    enum class Reply
    {
        Heard,    // the running copy answered
        HungUp,   // it ended the connection without an answer
        Absent,   // nothing to connect to, or nothing that takes a connection now
        Silent,   // connected, and no answer before the deadline
        Stranger, // the name is held by another user
    };
    // One request to show the window, waiting for the answer until `deadline` at the latest.
    virtual Reply ask(const QDeadlineTimer &deadline) = 0;

    enum class Claim
    {
        Ours,
        Taken,
        Unguarded, // held by another user, or no channel can be made at all
    };
    // Takes the name and starts answering requests, from the next turn of the event loop on.
    virtual Claim claim() = 0;
};

// How long a later copy waits for the running one to answer: see instanceguard.cpp.
inline constexpr std::chrono::milliseconds RunningCopyPatience{10000};

std::unique_ptr<InstanceGuard> makeInstanceGuard(const QString &workingDirectory);

} // namespace brevio
