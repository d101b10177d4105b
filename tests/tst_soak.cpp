// Weeks of the real program's life in minutes. The real binary runs under Xvfb with trayer, its
// clock sped up by Debian's faketime, against the real board (scripts/board) reached through a
// proxy that fails now and then, and a seeded schedule does to it what weeks on a desktop do:
// other people post in bursts and quiet hours, the user opens the window, posts, switches the
// notifications, dismisses them or lets them stack, the board is replaced by a smaller one, the
// server goes away and comes back, answers come cut short or as error pages, and the tray host
// restarts once. Black box: the test knows the program only as a user and the system see it
// (windows, the tray, the clipboard, /proc, the requests on the wire), so it holds whatever
// classes the program is made of.
//
//   BREVIO_SOAK_DAYS   simulated days (3: the first is the warm-up, growth is measured over the
//                      rest; the leaking build runs 2)
//   BREVIO_SOAK_SPEED  how many times faster the program's clock runs (1000: 30 s in 30 ms)
//   BREVIO_SOAK_SEED   the schedule's seed; a new one each run, printed with every failure
//   BREVIO_SOAK_TRACE  set: every event is logged as it is carried out
//   BREVIO_INSTALLER   the Windows build's installer: soakUnderWine runs the schedule against
//                      the program it installs, under Wine (scripts/reliability --wine)
#include "soak.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPointF>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

using namespace soak;

class TestSoak : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Desktop> desktop;

    static QString describe(const Config &c, const Result &r)
    {
        int fdsMin = INT_MAX, fdsMax = 0, threadsMin = INT_MAX, threadsMax = 0;
        for (const Sample &s : r.samples) {
            fdsMin = std::min(fdsMin, s.fds), fdsMax = std::max(fdsMax, s.fds);
            threadsMin = std::min(threadsMin, s.threads);
            threadsMax = std::max(threadsMax, s.threads);
        }
        return QStringLiteral(
                   "soak: %1 days (seed %2, x%3), %4 polls (every %5 s), %6 lines announced "
                   "over %7 dismissals, %8 posts of others, %9 own posts (%10 not sent at first), "
                   "%11 outages, %12 boards replaced, %13 faults, RSS %14 KiB after day 1, "
                   "%15 KiB at the end (%16 KiB per week of its own, a line left stacked %30 KiB), "
                   "fds %17-%18, threads %19-%20, tray "
                   "answered within %21 ms, %22 clicks unanswered%26, %23 boards given too slowly "
                   "to count as read, the board at its cap (%27 lines) in %28 of %29 hourly "
                   "samples%24%25")
            .arg(c.days)
            .arg(c.seed)
            .arg(c.speed)
            .arg(r.polls)
            .arg(r.pollInterval, 0, 'f', 1)
            .arg(r.announced)
            .arg(r.dismissals)
            .arg(r.othersPosts)
            .arg(r.ownPosts)
            .arg(r.notSent)
            .arg(r.outages)
            .arg(r.replacements)
            .arg(r.faults)
            .arg(r.rssDayOne)
            .arg(r.rssEnd)
            .arg(r.growthKiBPerWeek, 0, 'f', 0)
            .arg(fdsMin)
            .arg(fdsMax)
            .arg(threadsMin)
            .arg(threadsMax)
            .arg(r.slowestTrayMs)
            .arg(r.unansweredClicks)
            .arg(r.slowAnswers)
            .arg(r.killedOnClose ? ", killed by Wine as it ended after \"close\"" : "")
            .arg(r.wineRestarts ? QStringLiteral(", Wine started afresh %1 times before the "
                                                 "schedule began")
                                      .arg(r.wineRestarts)
                                : QString())
            .arg(lossPlaces(r))
            .arg(c.cap)
            .arg(r.samplesAtCap)
            .arg(r.samples.size())
            .arg(r.stackedLineKiB, 0, 'f', 2);
    }
    // Where the unanswered clicks were lost.
    static QString lossPlaces(const Result &r)
    {
        QStringList places;
        for (const auto &[place, count] : r.clicksLost)
            places << QStringLiteral("%1: %2").arg(ClickWatch::describe(place)).arg(count);
        return places.isEmpty() ? QString() : " (" + places.join(", ") + ")";
    }

    // Runs the schedule; on failure, says with which seed.
    std::optional<Result> soak(const Config &config)
    {
        Soak soak(*desktop, config);
        try {
            const Result r = soak.run();
            qInfo("%s", qPrintable(describe(config, r)));
            return r;
        } catch (const Failure &f) {
            qWarning("soak failed with seed %llu: BREVIO_SOAK_SEED=%llu BREVIO_SOAK_DAYS=%d "
                     "BREVIO_SOAK_SPEED=%d repeats the schedule; what came before:\n  %s",
                     config.seed, config.seed, config.days, config.speed,
                     qPrintable(soak.history().join("\n  ")));
            qWarning("until then: %s", qPrintable(describe(config, soak.sofar())));
            QTest::qFail(f.what(), __FILE__, __LINE__);
            return std::nullopt;
        }
    }

    // One case made of the schedule's parts, against a program of its own.
    template <typename Steps> void oneCase(const Config &config, Steps steps)
    {
        try {
            Soak soak(*desktop, config);
            soak.begin();
            steps(soak);
        } catch (const Failure &f) {
            // Said here as well: an expected failure shows only the reason it was expected.
            qInfo("%s", f.what());
            QFAIL(f.what());
        }
    }

    // The ways an answer goes wrong that the proxy makes.
    static void faultRows(bool portals = false)
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("500 page") << int(Fault::ServerError);
        QTest::newRow("cut short") << int(Fault::CutShort);
        if (!portals)
            return;
        QTest::newRow("a captive portal's page") << int(Fault::Portal);
        QTest::newRow("a redirect to a captive portal") << int(Fault::PortalRedirect);
    }

    // What is left once every check along the way held: the polls' pace, and after the first
    // day the descriptors, the threads and, when `memory`, the growth of resident memory.
    static void checkFigures(const Config &config, const Result &r, bool memory)
    {
        QVERIFY2(r.pollInterval > 27 && r.pollInterval < 33,
                 qPrintable(QStringLiteral("polls every %1 s").arg(r.pollInterval)));
        // A request under way holds a thread and up to three descriptors (its socket and
        // libcurl's wake-up pair): a sample may catch one, but the program must not keep any.
        // Under Wine its own threads come and go besides (5 to 9 in a day): there the program
        // must hold no more than it did at its most in the first day.
        const bool wine = !config.installer.isEmpty();
        int fds = wine ? 0 : INT_MAX, threads = wine ? 0 : INT_MAX;
        const int fdSlack = wine ? 0 : 3, threadSlack = wine ? 0 : 1;
        for (const Sample &s : r.samples)
            if (s.hour < 24 && wine)
                fds = std::max(fds, s.fds), threads = std::max(threads, s.threads);
            else if (s.hour < 24)
                fds = std::min(fds, s.fds), threads = std::min(threads, s.threads);
        for (const Sample &s : r.samples)
            QVERIFY2(s.hour < 24 || (s.fds <= fds + fdSlack && s.threads <= threads + threadSlack),
                     qPrintable(QStringLiteral("%1 descriptors and %2 threads at hour %3, %4 and "
                                               "%5 in the first day; seed %6")
                                    .arg(s.fds)
                                    .arg(s.threads)
                                    .arg(s.hour)
                                    .arg(fds)
                                    .arg(threads)
                                    .arg(config.seed)));
        if (!memory)
            return;
        QVERIFY2(r.growthKiBPerWeek <= BoundKiBPerWeek,
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB per week; seed %2")
                                .arg(r.growthKiBPerWeek)
                                .arg(config.seed)));
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "xclip", "import", "php"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        if (!QFile::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"))
            QSKIP("faketime is not installed (scripts/test installs it)");
        desktop = std::make_unique<Desktop>(true);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void cleanupTestCase() { desktop.reset(); }

    // Every check is made along the way; here what is left is the growth after the first day.
    void soak()
    {
        const Config config;
        const std::optional<Result> r = soak(config);
        if (!r)
            return;
#ifdef BREVIO_SANITIZED
        // The sanitizers' quarantine holds freed memory back by the hundred megabytes: the
        // growth is theirs. Every other check holds.
        checkFigures(config, *r, false);
#else
        checkFigures(config, *r, true);
#endif
    }

    // The same schedule against the Windows build, installed by its installer into a prefix
    // of its own and run under Wine. Memory is a figure here, not a check: its bound is set
    // from the Linux program's measurements, and one day has no part after the warm-up.
    void soakUnderWine()
    {
        const Config config = wineConfig();
        if (config.installer.isEmpty() || !QFile::exists(config.installer))
            QSKIP("no installer: scripts/reliability --wine builds it and runs this with it");
        for (const char *tool : {"wine", "wineserver"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/windows installs it)").arg(tool)));
        const std::optional<Result> r = soak(config);
        if (r)
            checkFigures(config, *r, false);
    }

    // An answer that is no board, while the window is hidden: the lines of the next board are
    // still announced once, those that are new only.
    void faultWhileHidden_data()
    {
        faultRows(true);
    }
    void faultWhileHidden()
    {
        QFETCH(int, fault);
        oneCase({}, [fault](Soak &soak) {
            soak.failNextPoll(Fault(fault));
            soak.othersPostNow();
            soak.dismissNow();
        });
    }

    // A post whose answer is an error page or is cut short: the line reaches the board exactly
    // once, or stays in the input line marked as not sent, and goes out with the next Enter.
    void faultOnAPost_data()
    {
        faultRows();
    }
    void faultOnAPost()
    {
        QFETCH(int, fault);
        oneCase({}, [fault](Soak &soak) {
            soak.failNextPost(Fault(fault));
            soak.openNow(1);
            soak.closeNow();
            soak.openNow(0); // sends what was left, if anything
            soak.closeNow();
        });
    }

    // Boards that come after the program has stopped waiting for them, while the window is
    // open and another client's line arrives: they must not count as seen, or the window is
    // closed before the program has shown the line, and its next poll announces it (what
    // stopped the month runs of seeds 662215 and 837671 until the soak told such answers
    // apart).
    void boardsTooLateWhileTheWindowIsOpen()
    {
        oneCase({}, [](Soak &soak) {
            soak.openNow(0);
            soak.slowNextPolls(8);
            soak.othersPostNow();
            soak.closeNow();
            // Announced alone: had the window been closed too early, the line the program
            // never showed would come with it, or nothing yet.
            soak.othersPostNow();
            soak.dismissNow();
        });
    }

    // What the user types while the server is away stays, marked, and goes out once it is back.
    void postWhileTheServerIsAway()
    {
        oneCase({}, [](Soak &soak) {
            soak.stopNow();
            soak.openNow(1);
            soak.closeNow();
            soak.startNow();
            soak.openNow(0);
            soak.closeNow();
        });
    }

    // A board at its cap stays the same length: each new line pushes the oldest out. 25 lines
    // by others on a board capped at 20 while the window is hidden, a few between two polls,
    // each announced once and in order.
    void newLinesAtTheBoardsCap()
    {
        Config config;
        config.cap = config.firstLines = 20;
        oneCase(config, [](Soak &soak) {
            for (int batch = 0; batch < 5; ++batch) {
                for (int line = 0; line < 5; ++line)
                    soak.othersPostNow();
                soak.settleNow();
            }
            soak.dismissNow();
        });
    }

    // The same schedule with one small object kept for every request, as a leaking build would:
    // the growth it shows must be past the bound.
    void leakOfOneObjectPerPollFails()
    {
#ifdef BREVIO_SANITIZED
        QSKIP("under the sanitizers resident memory grows with their quarantine, leak or not");
#endif
        Config config;
        config.preload = QStringLiteral(BREVIO_SOAK_LEAK);
        // A leak of one object per request grows by three times the bound a week: two days
        // show it.
        config.days = envNumber("BREVIO_SOAK_DAYS", 2);
        const std::optional<Result> r = soak(config);
        if (!r)
            return;
        qInfo("soak with a leak of one object per request: %.0f KiB per week, bound %.0f",
              r->growthKiBPerWeek, BoundKiBPerWeek);
        QVERIFY2(r->growthKiBPerWeek > BoundKiBPerWeek,
                 qPrintable(QStringLiteral("a leaking build grew %1 KiB per week, within the "
                                           "bound of %2")
                                .arg(r->growthKiBPerWeek)
                                .arg(BoundKiBPerWeek)));
    }
};

int main(int argc, char *argv[])
{
    // Qt Test ends a test function after five minutes; a month takes three quarters of an hour.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) {
        qint64 seconds = 0;
        for (const Config &c : {Config(), wineConfig()})
            seconds = std::max(seconds, qint64(c.days) * 24 * 3600 / c.speed * 3 + 600);
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(seconds * 1000));
    }
    QCoreApplication app(argc, argv);
    TestSoak test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_soak.moc"
