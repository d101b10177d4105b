#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace brevio {

// One running copy per user and working directory, so two copies never fight over the same
// brevio.cfg. The copy that runs listens on an abstract Unix socket (no file is left anywhere)
// named after the user and the directory; a later start connects, which asks the running copy
// to show its window, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(const QString &workingDirectory, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when a copy of this user runs in the directory; it has been asked to show itself.
    bool askRunningCopy() const;
    // Becomes the running copy. False when another one got there first.
    bool listen();

signals:
    void showRequested();

private:
    void accept();

    QByteArray address_;
    int fd_ = -1;
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace brevio
