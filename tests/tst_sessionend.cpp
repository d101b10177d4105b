// The real program ended the ways a desktop session ends it: by a signal, and by the X server
// going away. It must save the settings as "close" does, without a dialog, and end with 0.
#include "desktop.h"
#include "fakeboard.h"
#include "testdir.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

class TestSessionEnd : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<QProcess> brevio;

    QString cfg() const { return work->filePath("brevio.cfg"); }
    QByteArray settings(int count) const
    {
        return "ann\r\n" + board->server.baseUrl() + "\r\n" + QByteArray::number(count) + "\r\n";
    }
    void start(const Desktop &on, std::function<void()> inChild = {})
    {
        brevio = std::make_unique<QProcess>();
        brevio->setProcessEnvironment(on.env());
        brevio->setWorkingDirectory(work->path());
        if (inChild)
            brevio->setChildProcessModifier(inChild);
        brevio->start(QStringLiteral(BREVIO_BINARY), {});
        QVERIFY(brevio->waitForStarted(5000));
    }
    // Without a tray the main window shows at start. Its "refresh" is clicked until a second
    // fetch has started: the program makes one request at a time, so by then it has counted
    // the board the first one brought.
    void letItCount(const Desktop &on)
    {
        QString main;
        QTRY_VERIFY_WITH_TIMEOUT(!(main = on.visibleWindow(" Brevio by Tamrik")).isEmpty(), 10000);
        for (int fetches = 1; fetches <= 2; ++fetches) {
            on.xdotool({"mousemove", "--window", main, "503", "30", "click", "1"});
            QTRY_VERIFY_WITH_TIMEOUT(board->server.count("/pager.txt") >= fetches, 10000);
        }
    }
    void expectEnd(int code)
    {
        QVERIFY2(brevio->waitForFinished(10000), "the program is still running");
        const QByteArray err = brevio->readAllStandardError();
        QVERIFY2(brevio->exitStatus() == QProcess::NormalExit, err.constData());
        QVERIFY2(brevio->exitCode() == code, err.constData());
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "xdotool", "xwininfo"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        desktop = std::make_unique<Desktop>(false);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void init()
    {
        board = std::make_unique<FakeBoard>();
        board->set(FakeBoard::lines(3));
        work = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        if (brevio && brevio->state() != QProcess::NotRunning) {
            brevio->kill();
            brevio->waitForFinished(5000);
        }
        brevio.reset();
        work.reset();
        board.reset();
    }
    void cleanupTestCase() { desktop.reset(); }

    void signalSavesAndEnds_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("deleteFirst");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGTERM, the file deleted meanwhile") << int(SIGTERM) << true;
    }

    void signalSavesAndEnds()
    {
        QFETCH(int, signal);
        QFETCH(bool, deleteFirst);
        writeFile(cfg(), settings(0));
        start(*desktop);
        letItCount(*desktop);
        if (deleteFirst)
            QVERIFY(QFile::remove(cfg()));
        ::kill(pid_t(brevio->processId()), signal);
        expectEnd(0);
        if (QTest::currentTestFailed())
            return;
        if (deleteFirst)
            QVERIFY(!QFile::exists(cfg()));
        else
            QCOMPARE(fileBytes(cfg()), settings(3));
    }

    // No box at logout: nobody would answer it. The message goes to standard error.
    void failedWriteIsReportedOnStandardError()
    {
        writeFile(cfg(), settings(0));
        // A file size limit makes the write fail, as a full disk would.
        start(*desktop, [] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit small{8, 8};
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        letItCount(*desktop);
        ::kill(pid_t(brevio->processId()), SIGTERM);
        QVERIFY(brevio->waitForFinished(10000));
        QCOMPARE(brevio->exitCode(), 0);
        const QByteArray err = brevio->readAllStandardError();
        const QByteArray expected = "brevio: brevio.cfg in " +
                                    QFile::encodeName(QFileInfo(work->path()).canonicalFilePath()) +
                                    ": " + strerror(EFBIG) + ".\n";
        QVERIFY2(err.contains(expected), err.constData());
        QCOMPARE(fileBytes(cfg()), settings(0));
    }

    // Before start-up has read the settings there is nothing to save, and nothing is written.
    void signalDuringTheFirstRunQuestion()
    {
        start(*desktop);
        QTRY_VERIFY_WITH_TIMEOUT(
            !desktop->visibleWindow("Brevio Configuration (step 1/2)").isEmpty(), 10000);
        ::kill(pid_t(brevio->processId()), SIGTERM);
        expectEnd(0);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFile::exists(cfg()));
    }

    // At logout the X server may go first. Qt then ends the program (with 1) on its own; the
    // settings are saved all the same.
    void xServerGoneSaves()
    {
        auto own = std::make_unique<Desktop>(false);
        QVERIFY2(own->ready(), qPrintable(own->problem()));
        writeFile(cfg(), settings(0));
        start(*own);
        letItCount(*own);
        own.reset();
        expectEnd(1);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fileBytes(cfg()), settings(3));
    }
};

QTEST_GUILESS_MAIN(TestSessionEnd)
#include "tst_sessionend.moc"
