#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

// Copies of a program started at the same moment in one folder, as a launcher clicked twice,
// autostart and a terminal at login start them. Counted by the processes started here; what
// still runs when the object goes is ended with it.
class CopiesAtOnce
{
public:
    CopiesAtOnce(int count, const QProcessEnvironment &env, const QString &folder,
                 const QString &program, const QStringList &arguments = {})
    {
        clock_.start();
        for (int i = 0; i < count; ++i) {
            auto &p = all_.emplace_back(std::make_unique<QProcess>());
            p->setProcessEnvironment(env);
            p->setWorkingDirectory(folder);
            QObject::connect(p.get(), &QProcess::finished, p.get(),
                             [this] { lastEnd_ = std::max(lastEnd_, clock_.elapsed()); });
            p->start(program, arguments);
        }
    }
    ~CopiesAtOnce()
    {
        for (auto &p : all_)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
    }
    CopiesAtOnce(const CopiesAtOnce &) = delete;
    CopiesAtOnce &operator=(const CopiesAtOnce &) = delete;

    std::vector<QProcess *> running() const
    {
        std::vector<QProcess *> found;
        for (const auto &p : all_)
            if (p->state() != QProcess::NotRunning)
                found.push_back(p.get());
        return found;
    }
    // Until no more than one runs, or `ms` have passed.
    void waitForOne(int ms) const
    {
        for (QDeadlineTimer d(ms); running().size() > 1 && !d.hasExpired();)
            QTest::qWait(50);
    }
    // Whether every copy that ended did so by itself with status 0.
    bool othersEndedWithZero() const
    {
        return std::all_of(all_.begin(), all_.end(), [](const auto &p) {
            return p->state() != QProcess::NotRunning ||
                   (p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0);
        });
    }
    // From the first start to the end of the last copy that ended.
    qint64 lastEndMs() const { return lastEnd_; }
    // Each copy: "running", or its status and what it said on standard error.
    QString report() const
    {
        QStringList each;
        for (const auto &p : all_)
            each << (p->state() != QProcess::NotRunning
                         ? QStringLiteral("running")
                         : QStringLiteral("%1 %2")
                               .arg(p->exitCode())
                               .arg(QString::fromLocal8Bit(p->readAllStandardError().trimmed())));
        return each.join(", ");
    }

private:
    QElapsedTimer clock_;
    qint64 lastEnd_ = 0;
    std::vector<std::unique_ptr<QProcess>> all_;
};
