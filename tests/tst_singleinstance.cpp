#include "app/singleinstance.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using brevio::SingleInstance;

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void secondStartAsksTheFirstToShow()
    {
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        QVERIFY(!first.askRunningCopy());
        QVERIFY(first.listen());
        QSignalSpy shown(&first, &SingleInstance::showRequested);

        SingleInstance second(dir.path());
        QVERIFY(second.askRunningCopy());
        QVERIFY(shown.wait(2000));
        QVERIFY(!second.listen());
    }

    void otherDirectoriesRunTheirOwn()
    {
        QTemporaryDir a, b;
        SingleInstance first(a.path());
        QVERIFY(first.listen());
        SingleInstance other(b.path());
        QVERIFY(!other.askRunningCopy());
        QVERIFY(other.listen());
    }

    void sameDirectoryByAnotherPath()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        SingleInstance first(dir.filePath("sub"));
        QVERIFY(first.listen());
        SingleInstance second(dir.filePath("sub/../sub"));
        QVERIFY(second.askRunningCopy());
    }

    void nameIsFreeAgainAfterTheFirstEnds()
    {
        QTemporaryDir dir;
        {
            SingleInstance first(dir.path());
            QVERIFY(first.listen());
        }
        SingleInstance next(dir.path());
        QVERIFY(!next.askRunningCopy());
        QVERIFY(next.listen());
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
