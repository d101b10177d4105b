// The real program on a real X display (Xvfb) with a real tray host (trayer), driven from
// outside with xdotool the way a person uses it, against the real board server.
#include "atspi.h"
#include "clickwatch.h"
#include "copies.h"
#include "desktoprun.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "testdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

// The text an application says it inserted, over AT-SPI: "offset:text" for each.
class TextInserted : public QObject
{
    Q_OBJECT
public:
    QStringList seen;
public slots:
    void changed(const QDBusMessage &m)
    {
        if (m.arguments().value(0).toString().startsWith(QLatin1String("insert")))
            seen << QString::number(m.arguments().value(1).toInt()) + ':' +
                        m.arguments().value(3).value<QDBusVariant>().variant().toString();
    }
};

class TestDesktop : public QObject, private DesktopRun
{
    Q_OBJECT

private:
    // The darkest and the lightest grey in `area` of `image`: text and its background.
    static std::pair<int, int> greyRange(const QImage &image, const QRect &area)
    {
        int darkest = 255, lightest = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const int grey = qGray(image.pixel(x, y));
                darkest = qMin(darkest, grey), lightest = qMax(lightest, grey);
            }
        return {darkest, lightest};
    }
    static QProcessEnvironment darkAtTwice(const Desktop &on)
    {
        QProcessEnvironment e = on.env();
        e.insert("QT_QPA_PLATFORMTHEME", "gtk3");
        e.insert("GTK_THEME", "Adwaita:dark");
        e.insert("QT_SCALE_FACTOR", "2");
        return e;
    }
    void screenshot(const QString &window, const QString &name)
    {
        QDir().mkpath(QStringLiteral(BREVIO_BINARY_DIR "/screenshots"));
        desktop->screenshot(window, QStringLiteral(BREVIO_BINARY_DIR "/screenshots/") + name);
    }
    void writeSettings(int count)
    {
        writeFile(cfg(),
                  "ann\r\n" + board->baseUrl() + "\r\n" + QByteArray::number(count) + "\r\n");
    }
    // Right-click the tray icon and, once its menu is there, choose "close" with the keyboard.
    void quitFromTheMenu(const QString &icon)
    {
        ClickWatch watch(desktop->display(), icon, "brevio");
        QVERIFY2(watch.ready(), qPrintable(watch.problem()));
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
        QVERIFY2(watch.wait(isTrayMenu, 5000),
                 qPrintable(ClickWatch::describe(watch.place()) + "; " + watch.trace().join("; ")));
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
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void init() { QVERIFY(beginRun()); }
    void cleanup() { endRun(); }
    void cleanupTestCase() { desktop.reset(); }

    void firstRunLeavesOnlyTheTrayIcon()
    {
        QVERIFY(startBrevio());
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

    // The notification window, centred and on top, never hides a waiting first-run question.
    void questionStaysAboveTheNotification()
    {
        QDir().mkpath(QStringLiteral(BREVIO_BINARY_DIR "/screenshots"));
        questionStaysVisiblePastTheFirstPoll(
            QStringLiteral(BREVIO_BINARY_DIR "/screenshots/question-past-first-poll.png"), [this] {
                const QString icon = waitForTrayIcon();
                QVERIFY(!icon.isEmpty());
                quitFromTheMenu(icon);
            });
    }

    // The first-run question waits, modal to the main window, while the tray icon and its
    // menu answer real clicks: the icon shows the main window, "close" ends the program.
    void trayWorksWhileAQuestionIsOpen()
    {
        QVERIFY(startBrevio());
        QString ask;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(ask = desktop->visibleWindow("Brevio Configuration (step 1/2)")).isEmpty(), 10000);
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 10000);
        QVERIFY(!desktop->visibleWindow("Brevio Configuration (step 1/2)").isEmpty());
        quitFromTheMenu(icon);
        QVERIFY(desktop->visibleWindow("Brevio Configuration (step 1/2)").isEmpty());
    }

    // A click acts when the button comes up, as on a button: the press alone does nothing.
    void trayActsOnRelease_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("left: the main window") << "1";
        QTest::newRow("right: the menu") << "3";
    }

    void trayActsOnRelease()
    {
        QFETCH(QString, button);
        writeSettings(0);
        QVERIFY(startBrevio());
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        const QStringList before = desktop->windows({"--onlyvisible", "--classname", "brevio"});
        auto opened = [&] {
            if (button == "1")
                return !desktop->visibleWindow(" Brevio by Tamrik").isEmpty();
            // The menu: a new visible window of ours that is not the main window.
            for (const QString &w : desktop->windows({"--onlyvisible", "--classname", "brevio"}))
                if (!before.contains(w) && w != icon)
                    return true;
            return false;
        };
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "mousedown", button});
        QTest::qWait(1000);
        QVERIFY2(!opened(), "acted on the press");
        desktop->xdotool({"mouseup", button});
        QTRY_VERIFY_WITH_TIMEOUT(opened(), 5000);
        if (button == "3") {
            desktop->xdotool({"key", "Down", "Return"}); // "show"
            QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 5000);
        }
        quitFromTheMenu(icon);
    }

    // Task bars tie the windows to the desktop entry by their class and show their icons at
    // the size they need, drawn from the large image.
    // Under a dark theme and at twice the density: the class, the icons, and dark text read
    // off the screen in the light input line.
    void windowsCarryClassAndIcons()
    {
        writeSettings(0);
        QVERIFY(startBrevio(darkAtTwice(*desktop)));
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        const QString main = clickTrayForMainWindow(icon);
        QVERIFY(!main.isEmpty());
        QFile entry(QStringLiteral(BREVIO_SOURCE_DIR "/resources/io.github.brevio.Brevio.desktop"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QString wmClass;
        for (const QByteArray &line : entry.readAll().split('\n'))
            if (line.startsWith("StartupWMClass="))
                wmClass = QString::fromUtf8(line.mid(15).trimmed());
        QVERIFY(!wmClass.isEmpty());
        desktop->xdotool({"windowfocus", "--sync", main});
        desktop->xdotool({"type", "--delay", "10", "HHHH MMMM"});
        QTest::qWait(500);
        screenshot(main, "mainwindow-dark-2x.png");
        screenshot(icon, "trayicon-2x.png");
        const QImage shot(QStringLiteral(BREVIO_BINARY_DIR "/screenshots/mainwindow-dark-2x.png"));
        QVERIFY(!shot.isNull());
        // The input line's text, left of the cursor: row 1 is 40 pixels high at this density.
        const auto [darkest, background] = greyRange(shot, QRect(10, 10, 140, 20));
        QVERIFY2(background >= 220 && darkest <= 60,
                 qPrintable(QStringLiteral("text %1 on %2").arg(darkest).arg(background)));
        for (const QString &w : {main, icon}) {
            QCOMPARE(desktop->windowClass(w).value(1), wmClass);
            QVERIFY(desktop->iconSizes(w).contains(128));
        }
        quitFromTheMenu(icon);
    }

    void trayClickShowsTheBoardAndEnterPosts()
    {
        board->setBoard("older: entry\r\n");
        writeSettings(1);
        QVERIFY(startBrevio());
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        const QString main = clickTrayForMainWindow(icon);
        QVERIFY(!main.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(board->log().contains("GET /pager.txt"), 10000);
        // Every window and the tray icon carry the whole icon set.
        for (const QString &w : {main, icon}) {
            const QList<int> sizes = desktop->iconSizes(w);
            for (int size : {16, 22, 24, 32, 48, 64, 128})
                QVERIFY2(sizes.contains(size), qPrintable(QStringLiteral("%1 px").arg(size)));
        }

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
        screenshot(main, "mainwindow.png");

        desktop->closeBox(main);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 5000);
        QTest::qWait(300);
        QCOMPARE(brevio.state(), QProcess::Running);
        QCOMPARE(desktop->trayIcon(), icon);

        quitFromTheMenu(icon);
        QCOMPARE(fileBytes(cfg()), "ann\r\n" + board->baseUrl() + "\r\n2\r\n");
    }

    // A screen reader reads the board through AT-SPI, as Orca would: the text by offsets and
    // by lines, and the new entry once it has come on top. Then a user's triple click copies a
    // line.
    void screenReaderReadsTheBoard()
    {
        const QByteArray older = "(09:00:00) bob: \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d older\r\n"
                                 "(08:00:00) ann: first\r\n";
        board->setBoard(older);
        writeSettings(2);
        QProcessEnvironment env = desktop->env();
        if (!env.contains("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no session bus here (dbus-daemon)");
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        QVERIFY(startBrevio(env));
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        const QString main = clickTrayForMainWindow(icon);
        QVERIFY(!main.isEmpty());
        AtSpi atspi(env.value("DBUS_SESSION_BUS_ADDRESS"));
        QVERIFY(atspi.ready());
        TextInserted inserted;
        QVERIFY(atspi.bus().connect(QString(), QString(), "org.a11y.atspi.Event.Object",
                                    "TextChanged", &inserted, SLOT(changed(QDBusMessage))));
        atspi.listen(QStringLiteral("object:text-changed"));
        std::optional<AtSpi::Object> memo;
        QTRY_VERIFY_WITH_TIMEOUT((memo = atspi.find("brevio", "Board")).has_value(), 10000);
        const QString shown = QStringLiteral("(09:00:00) bob: \u05e9\u05dc\u05d5\u05dd older\n"
                                             "(08:00:00) ann: first");
        QTRY_COMPARE_WITH_TIMEOUT(atspi.text(*memo, 0, -1), shown, 10000);
        QCOMPARE(atspi.characterCount(*memo), int(shown.size()));
        QCOMPARE(atspi.text(*memo, 16, 20), QStringLiteral("\u05e9\u05dc\u05d5\u05dd"));
        QCOMPARE(atspi.lineAt(*memo, int(shown.indexOf("ann"))),
                 QStringLiteral("(08:00:00) ann: first"));

        // "refresh" (row 2, right end) fetches it, and the new entry comes on top.
        board->setBoard("(09:05:00) cid: newest\r\n" + older);
        desktop->xdotool({"mousemove", "--window", main, "500", "30", "click", "1"});
        QTRY_COMPARE_WITH_TIMEOUT(atspi.lineAt(*memo, 3), QStringLiteral("(09:05:00) cid: newest\n"),
                                  10000);
        QCOMPARE(atspi.text(*memo, 23, 23 + int(shown.size())), shown);
        // Told as it came: the new line inserted at the start.
        QTRY_VERIFY_WITH_TIMEOUT(inserted.seen.contains("0:(09:05:00) cid: newest\n"), 5000);

        // A triple click on the board's first line selects it, and X11's primary selection
        // offers it; Ctrl+C puts it on the clipboard.
        desktop->xdotool({"mousemove", "--window", main, "30", "52", "click", "--repeat", "3",
                          "--delay", "60", "1"});
        QTRY_COMPARE_WITH_TIMEOUT(desktop->run("xclip", {"-o", "-selection", "primary"}),
                                  QStringLiteral("(09:05:00) cid: newest"), 5000);
        desktop->xdotool({"key", "ctrl+c"});
        QTRY_COMPARE_WITH_TIMEOUT(desktop->run("xclip", {"-o", "-selection", "clipboard"}),
                                  QStringLiteral("(09:05:00) cid: newest"), 5000);
        quitFromTheMenu(icon);
    }

    void secondStartShowsTheFirst()
    {
        writeSettings(0);
        QVERIFY(startBrevio());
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

    // Copies started at the same moment in one folder, as a launcher clicked twice, autostart
    // and a terminal at login do: exactly one is left, in the tray, showing its main window;
    // every other has ended with status 0.
    void manyCopiesAtOnceLeaveOne_data()
    {
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("rounds");
        QTest::newRow("8 copies") << 8 << 50;
        QTest::newRow("32 copies") << 32 << 50;
    }
    void manyCopiesAtOnceLeaveOne()
    {
        QFETCH(int, copies);
        QFETCH(int, rounds);
        writeSettings(0);
        QElapsedTimer total;
        total.start();
        std::vector<qint64> took;
        for (int round = 0; round < rounds; ++round) {
            const CopiesAtOnce all(copies, desktop->env(), work->path(),
                                   QStringLiteral(BREVIO_BINARY));
            // Every copy that is to end does so well within its patience.
            all.waitForOne(30000);
            took.push_back(all.lastEndMs());
            const QByteArray where =
                QStringLiteral("round %1: %2").arg(round + 1).arg(all.report()).toUtf8();
            QVERIFY2(all.running().size() == 1, where.constData());
            QVERIFY2(all.othersEndedWithZero(), where.constData());
            QVERIFY(!waitForTrayIcon().isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 10000);
            QProcess *one = all.running().front();
            one->kill();
            QVERIFY(one->waitForFinished(10000));
        }
        std::sort(took.begin(), took.end());
        qInfo("%d copies at once: %d rounds in %.1f s; the last of the others ended %lld ms "
              "after the first start (median), %lld ms (slowest)",
              copies, rounds, double(total.elapsed()) / 1000, took[took.size() / 2], took.back());
    }

    // Under a dark theme at twice the density, as windowsCarryClassAndIcons.
    void lineArrivingWhileHiddenPopsUp()
    {
        board->setBoard("older: entry\r\n");
        writeSettings(1);
        QVERIFY(startBrevio(darkAtTwice(*desktop)));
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
        screenshot(notify, "notification-dark-2x.png");
        QVERIFY(desktop->iconSizes(notify).contains(128));
        const QImage shot(
            QStringLiteral(BREVIO_BINARY_DIR "/screenshots/notification-dark-2x.png"));
        QVERIFY(!shot.isNull());
        // White text on the fixed dark grey, read off the first line.
        const auto [background, lightest] = greyRange(shot, QRect(8, 8, 292, 28));
        QVERIFY2(background <= 60 && lightest >= 230,
                 qPrintable(QStringLiteral("text %1 on %2").arg(lightest).arg(background)));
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
        QVERIFY2(bare.ready(), qPrintable(bare.problem()));
        writeSettings(0);
        QVERIFY(startBrevio(bare.env()));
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
