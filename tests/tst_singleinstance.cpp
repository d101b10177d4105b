#include "platform/instanceguard.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using brevio::InstanceGuard;
using brevio::makeInstanceGuard;

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void secondStartAsksTheFirstToShow()
    {
        QTemporaryDir dir;
        const auto first = makeInstanceGuard(dir.path());
        QVERIFY(!first->askRunningCopy());
        QVERIFY(first->listen());
        QSignalSpy shown(first.get(), &InstanceGuard::showRequested);

        const auto second = makeInstanceGuard(dir.path());
        QVERIFY(second->askRunningCopy());
        QVERIFY(shown.wait(2000));
        QVERIFY(!second->listen());
    }

    void otherDirectoriesRunTheirOwn()
    {
        QTemporaryDir a, b;
        const auto first = makeInstanceGuard(a.path());
        QVERIFY(first->listen());
        const auto other = makeInstanceGuard(b.path());
        QVERIFY(!other->askRunningCopy());
        QVERIFY(other->listen());
    }

    void sameDirectoryByAnotherPath()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        const auto first = makeInstanceGuard(dir.filePath("sub"));
        QVERIFY(first->listen());
        const auto second = makeInstanceGuard(dir.filePath("sub/../sub"));
        QVERIFY(second->askRunningCopy());
    }

    void nameIsFreeAgainAfterTheFirstEnds()
    {
        QTemporaryDir dir;
        {
            const auto first = makeInstanceGuard(dir.path());
            QVERIFY(first->listen());
        }
        const auto next = makeInstanceGuard(dir.path());
        QVERIFY(!next->askRunningCopy());
        QVERIFY(next->listen());
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
