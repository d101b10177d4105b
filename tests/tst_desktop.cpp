// The real program on a real X display (Xvfb) with a real tray host (trayer), driven from
// outside with xdotool the way a person uses it, against the real board server.
#include "phpboard.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "testdir.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <X11/Xlib.h>
#include <csignal>

namespace {

// An X display of its own, with or without a system tray.
class Desktop
{
public:
    explicit Desktop(bool tray)
    {
        xvfb_.setChildProcessModifier([] { ::setsid(); });
        // -displayfd picks a free display and writes its number to our stdout.
        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        if (!xvfb_.waitForStarted(5000))
            return;
        QByteArray number;
        while (!number.contains('\n') && xvfb_.waitForReadyRead(10000))
            number += xvfb_.readAllStandardOutput();
        display_ = ":" + QString::fromLatin1(number.trimmed());
        if (tray) {
            trayer_.setProcessEnvironment(env());
            trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "24"});
            if (!trayer_.waitForStarted(5000))
                return;
            QDeadlineTimer deadline(10000);
            while (panel_.isEmpty() && !deadline.hasExpired()) {
                panel_ = run("xdotool", {"search", "--classname", "panel"}).split('\n').value(0);
                QThread::msleep(50);
            }
            if (panel_.isEmpty())
                return;
            QThread::msleep(300); // trayer takes the tray selection just after its window shows
        }
        ready_ = !display_.isEmpty();
    }
    ~Desktop()
    {
        for (QProcess *p : {&trayer_, &xvfb_}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
            p->waitForFinished(2000);
        }
    }

    bool ready() const { return ready_; }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DISPLAY", display_);
        e.remove("QT_QPA_PLATFORM");
        return e;
    }

    QString run(const QString &program, const QStringList &args) const
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(program, args);
        p.waitForFinished(15000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    void xdotool(const QStringList &args) const { run("xdotool", args); }

    QStringList windows(const QStringList &searchArgs) const
    {
        const QString out = run("xdotool", QStringList{"search"} + searchArgs);
        return out.isEmpty() ? QStringList() : out.split('\n');
    }
    QString visibleWindow(const QString &title) const
    {
        return windows({"--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"})
            .value(0);
    }
    // The icon is the program's window that trayer has taken in as a child.
    QString trayIcon() const
    {
        if (panel_.isEmpty())
            return {};
        const QString tree = run("xwininfo", {"-tree", "-id", panel_});
        for (const QString &w : windows({"--classname", "^brevio$"}))
            if (tree.contains(QStringLiteral("0x%1 ").arg(w.toULongLong(), 0, 16)))
                return w;
        return {};
    }
    // What a window manager sends for a close box: WM_DELETE_WINDOW.
    void closeBox(const QString &window) const
    {
        Display *d = XOpenDisplay(display_.toLatin1().constData());
        if (!d)
            return;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = window.toULong();
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
        XCloseDisplay(d);
    }
    void screenshot(const QString &window, const QString &name) const
    {
        QDir().mkpath(QStringLiteral(BREVIO_BINARY_DIR "/screenshots"));
        run("import",
            {"-window", window, QStringLiteral(BREVIO_BINARY_DIR "/screenshots/") + name});
    }

private:
    QProcess xvfb_;
    QProcess trayer_;
    QString display_;
    QString panel_;
    bool ready_ = false;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PhpBoard> board;
    std::unique_ptr<QTemporaryDir> work;
    QProcess brevio;

    void start(const Desktop &on)
    {
        brevio.setProcessEnvironment(on.env());
        brevio.setWorkingDirectory(work->path());
        brevio.setProcessChannelMode(QProcess::ForwardedChannels);
        brevio.start(QStringLiteral(BREVIO_BINARY), {});
        QVERIFY(brevio.waitForStarted(5000));
    }
    QString cfg() const { return work->filePath("brevio.cfg"); }
    void writeSettings(int count)
    {
        writeFile(cfg(),
                  "ann\r\n" + board->baseUrl() + "\r\n" + QByteArray::number(count) + "\r\n");
    }
    QString waitForTrayIcon()
    {
        QString icon;
        for (QDeadlineTimer d(10000); icon.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            icon = desktop->trayIcon();
        return icon;
    }
    // Right-click the tray icon and choose "close" with the keyboard.
    void quitFromTheMenu(const QString &icon)
    {
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
        QTest::qWait(500);
        desktop->xdotool({"key", "Down", "Down", "Return"});
        QVERIFY(brevio.waitForFinished(10000));
        QCOMPARE(brevio.exitStatus(), QProcess::NormalExit);
        QCOMPARE(brevio.exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "xwininfo", "import", "php"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        desktop = std::make_unique<Desktop>(true);
        QVERIFY(desktop->ready());
    }
    void init()
    {
        board = std::make_unique<PhpBoard>();
        QVERIFY(board->started());
        work = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        if (brevio.state() != QProcess::NotRunning) {
            brevio.kill();
            brevio.waitForFinished(5000);
        }
        work.reset();
        board.reset();
    }
    void cleanupTestCase() { desktop.reset(); }

    void firstRunLeavesOnlyTheTrayIcon()
    {
        start(*desktop);
        QString ask;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(ask = desktop->visibleWindow("Brevio Configuration (step 1/2)")).isEmpty(), 10000);
        desktop->xdotool({"windowfocus", "--sync", ask});
        desktop->xdotool({"key", "ctrl+a"});
        desktop->xdotool({"type", "--delay", "10", "Ann"});
        desktop->xdotool({"key", "Return"});
        QTRY_VERIFY_WITH_TIMEOUT(
            !(ask = desktop->visibleWindow("Brevio Configuration (step 2/2)")).isEmpty(), 10000);
        desktop->xdotool({"windowfocus", "--sync", ask});
        desktop->xdotool({"key", "ctrl+a"});
        desktop->xdotool({"type", "--delay", "10", QString::fromLatin1(board->baseUrl())});
        desktop->xdotool({"key", "Return"});
        QTRY_COMPARE_WITH_TIMEOUT(fileBytes(cfg()), "Ann\r\n" + board->baseUrl() + "\r\n0\r\n",
                                  10000);
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        QTest::qWait(300);
        QVERIFY(desktop->visibleWindow(" Brevio by Tamrik").isEmpty());
        QVERIFY(desktop->visibleWindow("Brevio Notify").isEmpty());
        quitFromTheMenu(icon);
    }

    void trayClickShowsTheBoardAndEnterPosts()
    {
        board->setBoard("older: entry\r\n");
        writeSettings(1);
        start(*desktop);
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "1"});
        QString main;
        QTRY_VERIFY_WITH_TIMEOUT(!(main = desktop->visibleWindow(" Brevio by Tamrik")).isEmpty(),
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(board->log().contains("GET /pager.txt"), 10000);

        desktop->xdotool({"windowfocus", "--sync", main});
        desktop->xdotool({"type", "--delay", "10", "hello desktop"});
        desktop->xdotool({"key", "Return"});
        QTRY_VERIFY_WITH_TIMEOUT(
            board->board().contains(") ann: hello desktop\r\nolder: entry\r\n"), 10000);
        // The board is fetched again after the post, so it shows the new line on top.
        QTRY_VERIFY_WITH_TIMEOUT(board->log().lastIndexOf("GET /pager.txt") >
                                     board->log().indexOf("GET /pager.php"),
                                 10000);
        QTest::qWait(500);
        desktop->screenshot(main, "mainwindow.png");

        desktop->closeBox(main);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 5000);
        QTest::qWait(300);
        QCOMPARE(brevio.state(), QProcess::Running);
        QCOMPARE(desktop->trayIcon(), icon);

        quitFromTheMenu(icon);
        QCOMPARE(fileBytes(cfg()), "ann\r\n" + board->baseUrl() + "\r\n2\r\n");
    }

    void secondStartShowsTheFirst()
    {
        writeSettings(0);
        start(*desktop);
        QVERIFY(!waitForTrayIcon().isEmpty());
        QProcess second;
        second.setProcessEnvironment(desktop->env());
        second.setWorkingDirectory(work->path());
        second.start(QStringLiteral(BREVIO_BINARY), {});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 5000);
        QCOMPARE(brevio.state(), QProcess::Running);
    }

    void lineArrivingWhileHiddenPopsUp()
    {
        board->setBoard("older: entry\r\n");
        writeSettings(1);
        start(*desktop);
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        const QString focusBefore = desktop->run("xdotool", {"getwindowfocus"});
        brevio::HttpRequest post;
        post.url = brevio::buildPostUrl(board->baseUrl(), "10:00:00", "bob", "are you there?");
        QVERIFY(brevio::httpGet(post).complete);
        // The next poll, at most 30 seconds away, announces the line.
        QString notify;
        QTRY_VERIFY_WITH_TIMEOUT(!(notify = desktop->visibleWindow("Brevio Notify")).isEmpty(),
                                 40000);
        QTest::qWait(500);
        desktop->screenshot(notify, "notification.png");
        QCOMPARE(desktop->run("xdotool", {"getwindowfocus"}), focusBefore);
        QVERIFY(desktop->visibleWindow(" Brevio by Tamrik").isEmpty());

        desktop->xdotool({"mousemove", "--window", notify, "100", "40", "click", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow("Brevio Notify").isEmpty(), 5000);
        quitFromTheMenu(icon);
        QCOMPARE(fileBytes(cfg()), "ann\r\n" + board->baseUrl() + "\r\n2\r\n");
    }

    void withoutATrayTheWindowShowsAtStart()
    {
        Desktop bare(false);
        QVERIFY(bare.ready());
        writeSettings(0);
        start(bare);
        QString main;
        QTRY_VERIFY_WITH_TIMEOUT(!(main = bare.visibleWindow(" Brevio by Tamrik")).isEmpty(),
                                 10000);
        // Its close box is the way out.
        bare.closeBox(main);
        QVERIFY(brevio.waitForFinished(10000));
        QCOMPARE(brevio.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
