#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace brevio {

// One running copy per user and working directory, so two copies never fight over the same
// brevio.cfg. The running copy listens on a channel named after the user and the directory;
// a later start connects, which asks the running copy to show its window, and ends. Only a
// copy of the same user may answer or ask.
class InstanceGuard : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // True when a copy of this user runs in the directory; it has been asked to show itself.
    virtual bool askRunningCopy() const = 0;
    // Becomes the running copy. False when another one got there first.
    virtual bool listen() = 0;

signals:
    void showRequested();
};

std::unique_ptr<InstanceGuard> makeInstanceGuard(const QString &workingDirectory);

} // namespace brevio
