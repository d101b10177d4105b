// The real program under a window manager and a panel users run: openbox with tint2 (a task
// bar and an XEmbed tray), with an xterm holding the focus as a user typing elsewhere would.
#include "desktoprun.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "testdir.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

class TestDesktopWm : public QObject, private DesktopRun
{
    Q_OBJECT

private:
    QProcess xterm;

    void post(const QByteArray &text)
    {
        brevio::HttpRequest request;
        request.url = brevio::buildPostUrl(board->baseUrl(), "10:00:00", "bob", text);
        QVERIFY(brevio::httpGet(request).complete);
    }
    // Centred, frame and all, in the area the panel leaves free (to a pixel: halves round).
    void verifyCentred(const QString &window, const char *when)
    {
        const QRect area = desktop->workArea();
        // openbox frames a window when its turn comes: on two cores shared with the cluster's
        // five hosts that took more than 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(desktop->frameGeometry(window) != desktop->clientGeometry(window),
                                 30000);
        QTest::qWait(300);
        const QRect frame = desktop->frameGeometry(window);
        const QPoint offset = frame.center() - area.center();
        QVERIFY2(qAbs(offset.x()) <= 1 && qAbs(offset.y()) <= 1,
                 qPrintable(desktop->run("xprop", {"-id", window, "_NET_FRAME_EXTENTS", "WM_NAME",
                                                   "WM_NORMAL_HINTS"}) +
                            desktop->run("xwininfo", {"-id", window}) +
                            QStringLiteral(" %9: frame %1,%2 %3x%4 in %5,%6 %7x%8")
                                .arg(frame.x())
                                .arg(frame.y())
                                .arg(frame.width())
                                .arg(frame.height())
                                .arg(area.x())
                                .arg(area.y())
                                .arg(area.width())
                                .arg(area.height())
                                .arg(QLatin1String(when))));
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "openbox", "tint2", "xterm", "xdotool", "import", "php"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        desktop = std::make_unique<Desktop>(Desktop::Parts{false, true, true});
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void init() { QVERIFY(beginRun()); }
    void cleanup() { endRun({&xterm}); }
    void cleanupTestCase() { desktop.reset(); }

    void notificationStaysOnTopWithoutTheFocus()
    {
        xterm.setProcessEnvironment(desktop->env());
        xterm.start("xterm", {"-title", "typing here", "-geometry", "60x10+0+0"});
        QVERIFY(xterm.waitForStarted(5000));
        QString term;
        QTRY_VERIFY_WITH_TIMEOUT(!(term = desktop->visibleWindow("typing here")).isEmpty(), 10000);
        desktop->xdotool({"windowactivate", "--sync", term});
        QTRY_COMPARE_WITH_TIMEOUT(desktop->activeWindow(), term, 5000);

        board->setBoard("older: entry\r\n");
        writeFile(cfg(), "ann\r\n" + board->baseUrl() + "\r\n1\r\n");
        QVERIFY(startBrevio());
        const QString icon = waitForTrayIcon();
        QVERIFY2(!icon.isEmpty(), "no icon in tint2's tray");
        post("first");
        QString notify;
        QTRY_VERIFY_WITH_TIMEOUT(!(notify = desktop->visibleWindow("Brevio Notify")).isEmpty(),
                                 40000);
        QTest::qWait(500);
        QVERIFY(desktop->atoms(notify, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
        QVERIFY(!desktop->atoms(notify, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"));
        QVERIFY(desktop->clientList().contains(notify)); // what task bars list
        const QStringList actions = desktop->atoms(notify, "_NET_WM_ALLOWED_ACTIONS");
        QVERIFY(actions.contains("_NET_WM_ACTION_MINIMIZE"));
        QVERIFY(!actions.contains("_NET_WM_ACTION_MAXIMIZE_HORZ"));
        QVERIFY(!actions.contains("_NET_WM_ACTION_MAXIMIZE_VERT"));
        QCOMPARE(desktop->activeWindow(), term);
        verifyCentred(notify, "first shown");
        if (QTest::currentTestFailed())
            return;

        // Minimised, it comes back with the next batch, still without the focus.
        desktop->xdotool({"windowminimize", "--sync", notify});
        QTRY_VERIFY_WITH_TIMEOUT(
            desktop->atoms(notify, "_NET_WM_STATE").contains("_NET_WM_STATE_HIDDEN"), 5000);
        desktop->xdotool({"windowactivate", "--sync", term});
        post("second");
        QTRY_VERIFY_WITH_TIMEOUT(!(notify = desktop->visibleWindow("Brevio Notify")).isEmpty(),
                                 40000);
        QTest::qWait(500);
        QVERIFY(!desktop->atoms(notify, "_NET_WM_STATE").contains("_NET_WM_STATE_HIDDEN"));
        QTRY_VERIFY_WITH_TIMEOUT(
            desktop->atoms(notify, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"), 5000);
        QCOMPARE(desktop->activeWindow(), term);
        verifyCentred(notify, "back from minimised");
        if (QTest::currentTestFailed())
            return;
        QDir().mkpath(QStringLiteral(BREVIO_BINARY_DIR "/screenshots"));
        desktop->screenshot("root", QStringLiteral(BREVIO_BINARY_DIR "/screenshots/openbox.png"));

        // The main window from the tray, centred with its frame on its first show.
        const QString main = clickTrayForMainWindow(icon);
        QVERIFY(!main.isEmpty());
        verifyCentred(main, "main window");
        if (QTest::currentTestFailed())
            return;
        desktop->closeBox(main);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 5000);
        brevio.terminate();
        QVERIFY(brevio.waitForFinished(10000));
    }

    // The notification window stays above other windows, but never above a waiting first-run
    // question.
    void questionStaysAboveTheNotification()
    {
        QDir().mkpath(QStringLiteral(BREVIO_BINARY_DIR "/screenshots"));
        questionStaysVisiblePastTheFirstPoll(
            QStringLiteral(BREVIO_BINARY_DIR "/screenshots/question-past-first-poll-wm.png"),
            [this] {
                // The notification came, centred and above the rest, as ever.
                const QString notify = desktop->visibleWindow(QStringLiteral("Brevio Notify"));
                verifyCentred(notify, "after the questions");
                QVERIFY(desktop->atoms(notify, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
            });
    }

    void firstRunDialogUnderTheWindowManager()
    {
        QVERIFY(startBrevio());
        QString ask;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(ask = desktop->visibleWindow("Brevio Configuration (step 1/2)")).isEmpty(), 10000);
        QTest::qWait(500);
        QDir().mkpath(QStringLiteral(BREVIO_BINARY_DIR "/screenshots"));
        desktop->screenshot("root", QStringLiteral(BREVIO_BINARY_DIR "/screenshots/firstrun.png"));
        // openbox's title font is larger and bold: the caption needs about 230 px, the icon
        // and three buttons about 70 more.
        QVERIFY2(desktop->frameGeometry(ask).width() >= 300,
                 qPrintable(QString::number(desktop->frameGeometry(ask).width())));
        // On the screen, not in the corner where the hidden main window would be: Qt does not
        // know a dialog's frame before its first show, so only near the centre.
        const QPoint offset = desktop->frameGeometry(ask).center() - desktop->workArea().center();
        QVERIFY2(offset.manhattanLength() <= 30,
                 qPrintable(QStringLiteral("%1, %2").arg(offset.x()).arg(offset.y())));
    }
};

QTEST_GUILESS_MAIN(TestDesktopWm)
#include "tst_desktop_wm.moc"
