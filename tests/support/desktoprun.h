#pragma once

#include "desktop.h"
#include "netns.h"
#include "phpboard.h"
#include "testdir.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <initializer_list>
#include <memory>

// What a suite that runs the real program on a desktop holds: the desktop for the whole suite;
// for each test a board of its own, a working folder (where brevio.cfg lives) and the program.
// A test class derives from QObject and from this, and calls the parts from its slots.
class DesktopRun
{
protected:
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PhpBoard> board;
    std::unique_ptr<QTemporaryDir> work;
    QProcess brevio;

    QString cfg() const { return work->filePath("brevio.cfg"); }

    // For init(): a fresh board and folder. False when the board did not start.
    bool beginRun()
    {
        board = std::make_unique<PhpBoard>();
        work = std::make_unique<QTemporaryDir>();
        return board->started();
    }
    // For cleanup(): the program and `others` that still run are killed, then folder and board
    // go.
    void endRun(std::initializer_list<QProcess *> others = {})
    {
        endProcess(brevio);
        for (QProcess *p : others)
            endProcess(*p);
        work.reset();
        board.reset();
    }
    // The program in the working folder, with the desktop's environment unless given another.
    bool startBrevio(const QProcessEnvironment &env = {})
    {
        brevio.setProcessEnvironment(env.isEmpty() ? desktop->env() : env);
        brevio.setWorkingDirectory(work->path());
        brevio.setProcessChannelMode(QProcess::ForwardedChannels);
        brevio.start(QStringLiteral(BREVIO_BINARY), {});
        return brevio.waitForStarted(5000);
    }
    // The program's icon in the XEmbed tray, once it is there; empty after 10 s.
    QString waitForTrayIcon() const
    {
        QString icon;
        for (QDeadlineTimer d(10000); icon.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            icon = desktop->trayIcon();
        return icon;
    }

    // A left click on the tray icon, as a user's; the main window it shows, empty after 10 s.
    QString clickTrayForMainWindow(const QString &icon) const
    {
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "1"});
        QString main;
        for (QDeadlineTimer d(10000); main.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            main = desktop->visibleWindow(QStringLiteral(" Brevio by Tamrik"));
        return main;
    }

    // A first run whose first question is left open past the first poll, as a new user who
    // reads the README before answering would. The poll goes to the main window's design-time
    // server field, the built-in default, where the bundled board answers (here one on 8040 in
    // a network namespace of the test's own), and announces its lines; yet nothing of the
    // program covers the question, typing goes into it, and the lines are in the notification
    // window once both questions are answered (the second keeping the default). `whileRunning`
    // runs then, with the program still there.
    void questionStaysVisiblePastTheFirstPoll(const QString &screenshotPath,
                                              const std::function<void()> &whileRunning)
    {
        if (::geteuid() != 0)
            QSKIP("a network namespace of the test's own needs root");
        const NetworkNamespace isolated;
        QVERIFY(isolated.entered());
        const PhpBoard bundled(4, -1, 8040);
        QVERIFY(bundled.started());
        QVERIFY(startBrevio());
        const QString title = QStringLiteral("Brevio Configuration (step 1/2)");
        QString ask;
        QTRY_VERIFY_WITH_TIMEOUT(!(ask = desktop->visibleWindow(title)).isEmpty(), 10000);
        const QRect question = desktop->frameGeometry(ask);
        // Until the poll timer's first tick (30 s from the start) has fetched the board, and a
        // moment for the program to announce what it found.
        QDeadlineTimer settled(QDeadlineTimer::Forever);
        for (QDeadlineTimer limit(50000); !settled.hasExpired(); QTest::qWait(250)) {
            QVERIFY2(!limit.hasExpired(), "no poll while the question waited");
            if (settled.isForever() && bundled.log().contains("/pager.txt"))
                settled.setRemainingTime(1500);
            const QString notify = desktop->visibleWindow(QStringLiteral("Brevio Notify"));
            QVERIFY2(notify.isEmpty() || !desktop->frameGeometry(notify).intersects(question),
                     "the notification window covers the question");
            QVERIFY2(!desktop->visibleWindow(title).isEmpty(), "the question went away");
        }
        desktop->screenshot("root", screenshotPath);
        desktop->xdotool({"windowfocus", "--sync", ask});
        desktop->xdotool({"key", "ctrl+a"});
        desktop->xdotool({"type", "--delay", "10", "Zed"});
        desktop->xdotool({"key", "Return"});
        QTRY_VERIFY_WITH_TIMEOUT(
            !(ask = desktop->visibleWindow("Brevio Configuration (step 2/2)")).isEmpty(), 10000);
        desktop->xdotool({"windowfocus", "--sync", ask});
        desktop->xdotool({"key", "Return"});
        QTRY_COMPARE_WITH_TIMEOUT(fileBytes(cfg()),
                                  QByteArray("Zed\r\nhttp://127.0.0.1:8040/\r\n0\r\n"), 10000);
        // The next poll is 30 s away: what shows now is what the first one announced.
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow(QStringLiteral("Brevio Notify")).isEmpty(),
                                 5000);
        QVERIFY(desktop->visibleWindow(QStringLiteral(" Brevio by Tamrik")).isEmpty());
        whileRunning();
        endProcess(brevio);
    }

private:
    static void endProcess(QProcess &p)
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
};
