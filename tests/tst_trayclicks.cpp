// Right clicks on the tray icon, counted. The real program on Xvfb with trayer, at the real pace
// and with its clock sped up 1 000 times (libfaketime preloaded, as tst_soak runs it), is
// right-clicked again and again through xdotool, and the X server's record of each click
// (ClickWatch) tells where one that opened no menu was lost: before the X server, between it
// and the icon's window, or in the program. Around the clicks happens what happens around the
// soak's: other clients post, so the program announces lines, now and then while its menu is
// open; the notification window is dismissed with a click into it, so the pointer comes to the
// icon from a window of the program's and Qt sees it move there; now and then the pointer rests
// on the icon until its tooltip shows; the clicks come quicker than Qt's double-click interval.
//
//   BREVIO_TRAY_CLICKS  clicks at each pace (200; scripts/reliability runs 3 000)
#include "clickwatch.h"
#include "desktoprun.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "testdir.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <map>

namespace {

int clicksPerPace()
{
    bool ok = false;
    const int clicks = qEnvironmentVariableIntValue("BREVIO_TRAY_CLICKS", &ok);
    return ok && clicks > 0 ? clicks : 200;
}

const QString Faketime = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");

} // namespace

class TestTrayClicks : public QObject, private DesktopRun
{
    Q_OBJECT

private:
    int posted_ = 0;

    // The program on a board of one line it has seen, its clock `speed` times the real one.
    QString start(int speed)
    {
        board->setBoard("older: entry\r\n");
        writeFile(cfg(), "ann\r\n" + board->baseUrl() + "\r\n1\r\n");
        QProcessEnvironment env = desktop->env();
        if (speed > 1) {
            env.insert("LD_PRELOAD", Faketime);
            env.insert("FAKETIME", QStringLiteral("+0 x%1").arg(speed));
            // A sanitized build's runtime wants to come first; preloading faketime is on
            // purpose.
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        }
        if (!startBrevio(env))
            return {};
        return waitForTrayIcon();
    }
    // Another client's line: the program announces it at its next poll.
    void othersPost()
    {
        brevio::HttpRequest post;
        post.url = brevio::buildPostUrl(board->baseUrl(), "10:00:00", "bob",
                                        "line " + QByteArray::number(++posted_));
        QVERIFY(brevio::httpGet(post).complete);
    }
    int polls() const { return int(board->log().count("GET /pager.txt")); }
    bool visible(const QString &window) const
    {
        return desktop->windows({"--onlyvisible", "--classname", "^brevio$"}).contains(window);
    }
    // Escape closes the menu, which has the keyboard.
    void escape(const QString &menu)
    {
        desktop->xdotool({"key", "Escape"});
        QTRY_VERIFY2_WITH_TIMEOUT(!visible(menu), "the tray menu did not go", 5000);
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "php"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        if (!QFile::exists(Faketime))
            QSKIP("faketime is not installed (scripts/test installs it)");
        desktop = std::make_unique<Desktop>(true);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void init()
    {
        posted_ = 0;
        QVERIFY(beginRun());
    }
    void cleanup() { endRun(); }
    void cleanupTestCase() { desktop.reset(); }

    void rightClicksOpenTheMenu_data()
    {
        QTest::addColumn<int>("speed");
        QTest::newRow("real pace") << 1;
        QTest::newRow("1000 times faster") << 1000;
    }

    // Every right click opens the menu; the ones that do not are counted by where they were
    // lost, and those the program had and did not answer fail the test.
    void rightClicksOpenTheMenu()
    {
        QFETCH(int, speed);
        const int wanted = clicksPerPace();
        const QString icon = start(speed);
        QVERIFY(!icon.isEmpty());
        int menus = 0, dismissals = 0, tooltips = 0;
        QList<qint64> answers;
        std::map<ClickWatch::Place, int> lost;
        QStringList programs;
        for (int i = 0; i < wanted; ++i) {
            if (i % 7 == 0) {
                const QString notify = desktop->visibleWindow(QStringLiteral("Brevio Notify"));
                if (!notify.isEmpty()) {
                    desktop->xdotool({"mousemove", "--window", notify, "100", "40", "click", "1"});
                    // Closed, it leaves the screen: a window shown after it for lines that came
                    // meanwhile is a new one.
                    QTRY_VERIFY_WITH_TIMEOUT(
                        desktop->visibleWindow(QStringLiteral("Brevio Notify")) != notify, 5000);
                    ++dismissals;
                }
            }
            // A line every third click, posted just before it: at 1 000 times the next poll
            // is 30 ms away, about when the menu opens.
            if (i % 3 == 0)
                othersPost();
            ClickWatch watch(desktop->display(), icon, "brevio");
            QVERIFY2(watch.ready(), qPrintable(watch.problem()));
            // Every tenth time the pointer comes onto the icon and rests there past Qt's
            // tooltip delay (0.7 s on the program's clock) before the click, as a user's often
            // does, so the icon's tooltip is up at the press.
            if (i % 10 == 5)
                desktop->xdotool({"mousemove", "--window", icon, "3", "3", "mousemove", "--window",
                                  icon, "8", "8", "sleep", speed > 1 ? "0.05" : "1", "click", "3"});
            else
                desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
            const bool answered = watch.wait(isTrayMenu, 5000);
            tooltips += watch.tooltips();
            if (answered) {
                ++menus;
                answers << watch.answerMs();
                escape(watch.window());
                continue;
            }
            const ClickWatch::Place place = watch.place();
            ++lost[place];
            const QString report = QStringLiteral("click %1: %2; %3")
                                       .arg(i + 1)
                                       .arg(ClickWatch::describe(place), watch.trace().join("; "));
            qInfo("%s", qPrintable(report));
            if (place == ClickWatch::Place::Unanswered || place == ClickWatch::Place::ClosedAtOnce)
                programs << report;
        }
        std::sort(answers.begin(), answers.end());
        QStringList places;
        for (const auto &[place, count] : lost)
            places << QStringLiteral("%1 %2").arg(count).arg(ClickWatch::describe(place));
        qInfo("figure: tray right clicks at %s: %d clicks, %d menus (answered in %lld ms "
              "median, %lld ms slowest, from the release the icon had to the menu's MapNotify), "
              "%d lines posted, %d notifications dismissed, %d with the icon's tooltip up at "
              "the press; lost: %s",
              speed > 1 ? qPrintable(QStringLiteral("x%1").arg(speed)) : "the real pace", wanted,
              menus, answers.isEmpty() ? -1 : answers[answers.size() / 2],
              answers.isEmpty() ? -1 : answers.last(), posted_, dismissals, tooltips,
              places.isEmpty() ? "none" : qPrintable(places.join(", ")));
        QVERIFY2(programs.isEmpty(), qPrintable(programs.join("\n")));
    }

    // Lines that come while the tray menu is open leave it open: showing the notification
    // window then would close the menu under the pointer (Qt closes every popup when a window
    // that is none shows). The window comes once the menu has gone, with the lines.
    void linesWhileTheMenuIsOpenLeaveItOpen()
    {
        const QString icon = start(1000);
        QVERIFY(!icon.isEmpty());
        ClickWatch watch(desktop->display(), icon, "brevio");
        QVERIFY2(watch.ready(), qPrintable(watch.problem()));
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
        QVERIFY2(watch.wait(isTrayMenu, 5000),
                 qPrintable(ClickWatch::describe(watch.place()) + "; " + watch.trace().join("; ")));
        const QString menu = watch.window();
        othersPost();
        // Ten polls later the line has been fetched, announced, and nothing shown for it.
        const int after = polls();
        QTRY_VERIFY_WITH_TIMEOUT(polls() >= after + 10, 10000);
        QVERIFY2(visible(menu), "the menu closed as the line came");
        QVERIFY(desktop->visibleWindow(QStringLiteral("Brevio Notify")).isEmpty());
        escape(menu);
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow(QStringLiteral("Brevio Notify")).isEmpty(),
                                 5000);
    }
};

int main(int argc, char *argv[])
{
    // Qt Test ends a test function after five minutes; a click takes about a fifth of a
    // second, thousands of them longer.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((clicksPerPace() + 300) * 1000));
    QCoreApplication app(argc, argv);
    TestTrayClicks test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_trayclicks.moc"
