// The one-copy rule: a later copy asks the running one and ends once it has answered, waits
// for one that holds the name but does not answer yet, and takes over only from one that is
// gone. Copies that must be processes of their own (a holder that dies, another user's, many
// at once) are this program started again with --copy.
#include "otheruser.h"
#include "platform/instanceguard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using brevio::InstanceGuard;
using brevio::makeInstanceGuard;
using Start = InstanceGuard::Start;
using namespace std::chrono_literals;

namespace {

QByteArray word(Start start)
{
    switch (start) {
    case Start::Running:
        return "running";
    case Start::Shown:
        return "shown";
    case Start::Unguarded:
        return "unguarded";
    case Start::Refused:
        return "refused";
    }
    return "?";
}

// A copy as a process: `--copy DIR PATIENCE_MS SILENCE_MS [stranger]`. Once loaded it says
// "ready" and waits for a line on its standard input, so that many can be let go at once; then
// it prints how its start went. Shown
// the way or refused, it ends as the program does (status 0 or 3); holding the name, it stays
// silent for SILENCE_MS, as a program still building its windows, then answers, printing
// "show" for every request, until it is ended. A stranger computes the name as the test's user
// and then becomes another user.
int runCopy(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 5)
        return 2;
    const auto guard = makeInstanceGuard(args[2]);
    if (args.size() > 5 && args[5] == "stranger" && !becomeAnotherUser())
        return 4;
    std::puts("ready");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);
    QObject::connect(guard.get(), &InstanceGuard::showRequested, [] {
        std::puts("show");
        std::fflush(stdout);
    });
    const Start start = guard->start(std::chrono::milliseconds(args[3].toInt()));
    std::puts(word(start).constData());
    std::fflush(stdout);
    if (start == Start::Shown)
        return 0;
    if (start == Start::Refused)
        return 3;
    QThread::msleep(args[4].toULong());
    return QCoreApplication::exec();
}

class Copy
{
public:
    Copy(const QString &dir, int patienceMs, int silenceMs, bool stranger = false)
    {
        QStringList args{"--copy", dir, QString::number(patienceMs), QString::number(silenceMs)};
        if (stranger)
            args << "stranger";
        QObject::connect(&process_, &QProcess::finished, [this] {
            if (clock_)
                endedAfter_ = clock_->elapsed();
        });
        process_.start(QCoreApplication::applicationFilePath(), args);
    }
    ~Copy()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;

    bool started() { return process_.waitForStarted(30000); }
    QByteArray problem() const { return process_.errorString().toUtf8(); }
    bool ready()
    {
        read();
        return said_.startsWith("ready\n");
    }
    // Lets it start; `clock` times its end.
    void go(const QElapsedTimer *clock = nullptr)
    {
        clock_ = clock;
        process_.write("go\n");
        process_.waitForBytesWritten(5000);
    }
    // How its start went; empty while it has not said.
    QByteArray outcome()
    {
        read();
        const QList<QByteArray> lines = said_.split('\n');
        return lines.size() > 2 ? lines[1] : QByteArray();
    }
    int shows()
    {
        read();
        return int(said_.count("show\n"));
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 endedAfter() const { return endedAfter_; }
    bool endedWith(int code) const
    {
        return !running() && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == code;
    }
    QString status() const
    {
        return running()
                   ? QStringLiteral("running")
                   : QStringLiteral("ended with %1%2")
                         .arg(process_.exitCode())
                         .arg(process_.exitStatus() == QProcess::CrashExit ? " (crashed)" : "");
    }
    void kill()
    {
        process_.kill();
        process_.waitForFinished(10000);
        read();
    }

private:
    // Windows' C runtime writes a line's end as CR LF.
    void read() { said_ += process_.readAllStandardOutput().replace('\r', ""); }

    QProcess process_;
    QByteArray said_;
    const QElapsedTimer *clock_ = nullptr;
    qint64 endedAfter_ = -1;
};

// A later copy in a thread of its own, so that this thread's event loop is the holder's.
class Asker
{
public:
    Asker(const QString &dir, std::chrono::milliseconds patience)
        : thread_(QThread::create([this, dir, patience] {
              // Made and ended in its thread: a copy that takes over listens there.
              result_ = makeInstanceGuard(dir)->start(patience);
          }))
    {
        thread_->start();
    }
    ~Asker() { thread_->wait(); }
    Asker(const Asker &) = delete;
    Asker &operator=(const Asker &) = delete;

    bool done() const { return thread_->isFinished(); }
    QByteArray result() const
    {
        thread_->wait();
        return word(result_);
    }

private:
    Start result_ = Start::Refused;
    std::unique_ptr<QThread> thread_;
};

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    // A copy in the holder's folder is shown the way, however the folder is named; one in
    // another folder runs its own.
    void startBesideAHolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("the same folder") << "sub" << QByteArray("shown");
        QTest::newRow("the same folder by another path") << "sub/../sub" << QByteArray("shown");
        QTest::newRow("another folder") << "other" << QByteArray("running");
    }
    void startBesideAHolder()
    {
        QFETCH(QString, folder);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("sub") && QDir(dir.path()).mkdir("other"));
        const auto holder = makeInstanceGuard(dir.filePath("sub"));
        QCOMPARE(word(holder->start(1s)), QByteArray("running"));
        QSignalSpy shown(holder.get(), &InstanceGuard::showRequested);

        const Asker asker(dir.filePath(folder), 10s);
        QTRY_VERIFY_WITH_TIMEOUT(asker.done(), 15000);
        QCOMPARE(asker.result(), expected);
        QCOMPARE(shown.count(), expected == "shown" ? 1 : 0);
    }

    // A holder whose event loop does not run yet (still building its windows) is waited for:
    // it answers late, and the window shows once; one silent past the patience refuses the
    // later copy, which must neither take over nor run beside it.
    void silentHolder_data()
    {
        QTest::addColumn<int>("silenceMs");
        QTest::addColumn<int>("patienceMs");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("answers within the patience") << 1500 << 10000 << QByteArray("shown");
        QTest::newRow("silent past the patience") << 1500 << 300 << QByteArray("refused");
    }
    void silentHolder()
    {
        QFETCH(int, silenceMs);
        QFETCH(int, patienceMs);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        const auto holder = makeInstanceGuard(dir.path());
        QCOMPARE(word(holder->start(1s)), QByteArray("running"));
        QSignalSpy shown(holder.get(), &InstanceGuard::showRequested);

        const Asker asker(dir.path(), std::chrono::milliseconds(patienceMs));
        // The holder's silence: this thread takes no events meanwhile.
        QThread::msleep(ulong(silenceMs));
        if (expected == "shown" && asker.done())
            QFAIL(("gave up on a holder that was only slow: " + asker.result()).constData());
        QTRY_VERIFY_WITH_TIMEOUT(asker.done(), patienceMs + 5000);
        QCOMPARE(asker.result(), expected);
        if (expected == "shown")
            QCOMPARE(shown.count(), 1);
        // The holder still holds the name: nothing took it over.
        QCOMPARE(word(makeInstanceGuard(dir.path())->start(0ms)), QByteArray("refused"));
    }

    // Once the holder is gone the name is free: after a clean end, after being killed, and
    // when killed while a later copy waits for its answer.
    void holderGoneIsTakenOver_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::addColumn<bool>("whileAsked");
        QTest::newRow("ended") << false << false;
        QTest::newRow("killed") << true << false;
        QTest::newRow("killed while asked") << true << true;
    }
    void holderGoneIsTakenOver()
    {
        QFETCH(bool, killed);
        QFETCH(bool, whileAsked);
        QTemporaryDir dir;
        if (!killed) {
            QCOMPARE(word(makeInstanceGuard(dir.path())->start(1s)), QByteArray("running"));
            QCOMPARE(word(makeInstanceGuard(dir.path())->start(1s)), QByteArray("running"));
            return;
        }
        Copy holder(dir.path(), 10000, 600000);
        QVERIFY(holder.started());
        holder.go();
        QTRY_COMPARE_WITH_TIMEOUT(holder.outcome(), QByteArray("running"), 30000);
        std::unique_ptr<Asker> asker;
        if (whileAsked) {
            asker = std::make_unique<Asker>(dir.path(), 20s);
            // Time for it to connect and wait; had it not yet, it would find the name free all
            // the same.
            QTest::qWait(500);
            if (asker->done())
                QFAIL(("did not wait for the silent holder: " + asker->result()).constData());
        }
        holder.kill();
        if (asker) {
            QTRY_VERIFY_WITH_TIMEOUT(asker->done(), 25000);
            QCOMPARE(asker->result(), QByteArray("running"));
        } else {
            QCOMPARE(word(makeInstanceGuard(dir.path())->start(1s)), QByteArray("running"));
        }
    }

    // Anyone may take a name: another user's copy on it, answering or not, does not keep ours
    // from running.
    void anotherUsersNameRunsUnguarded_data()
    {
        QTest::addColumn<int>("silenceMs");
        QTest::newRow("it answers") << 0;
        QTest::newRow("it is silent") << 600000;
    }
    void anotherUsersNameRunsUnguarded()
    {
        QFETCH(int, silenceMs);
        if (!mayBecomeAnotherUser())
            QSKIP("only root can start a copy as another user, and Windows' users cannot be "
                  "made by a test");
        QTemporaryDir dir;
        Copy stranger(dir.path(), 10000, silenceMs, true);
        QVERIFY(stranger.started());
        stranger.go();
        QTRY_COMPARE_WITH_TIMEOUT(stranger.outcome(), QByteArray("running"), 30000);
        QCOMPARE(word(makeInstanceGuard(dir.path())->start(10s)), QByteArray("unguarded"));
    }

    // Copies started at the same moment in one folder (a launcher clicked twice, autostart and
    // a terminal at login): exactly one is left running, every other ends with status 0 once
    // it has been heard, and the one left shows its window once per request at most.
    void manyCopiesAtOnce_data()
    {
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("silenceMs");
        QTest::addColumn<int>("rounds");
        // Where starting a process is slow (Wine), fewer rounds: BREVIO_COPIES_ROUNDS.
        const bool fewer = qEnvironmentVariableIsSet("BREVIO_COPIES_ROUNDS");
        const int rounds = fewer ? qEnvironmentVariableIntValue("BREVIO_COPIES_ROUNDS") : 50;
        QTest::newRow("8 copies") << 8 << 0 << rounds;
        QTest::newRow("32 copies") << 32 << 0 << rounds;
        QTest::newRow("8 copies, the first silent for 1 s") << 8 << 1000 << (fewer ? rounds : 10);
    }
    void manyCopiesAtOnce()
    {
        QFETCH(int, copies);
        QFETCH(int, silenceMs);
        QFETCH(int, rounds);
        const int patienceMs = int(brevio::RunningCopyPatience.count());
        QElapsedTimer total;
        total.start();
        std::vector<qint64> took;
        for (int round = 0; round < rounds; ++round) {
            QTemporaryDir dir;
            std::vector<std::unique_ptr<Copy>> all;
            for (int i = 0; i < copies; ++i)
                all.push_back(std::make_unique<Copy>(dir.path(), patienceMs, silenceMs));
            for (auto &c : all)
                QVERIFY2(c->started(), c->problem().constData());
            QTRY_VERIFY_WITH_TIMEOUT(
                std::all_of(all.begin(), all.end(), [](auto &c) { return c->ready(); }), 60000);
            QElapsedTimer clock;
            clock.start();
            for (auto &c : all)
                c->go(&clock);
            // Each has ended, or holds the name (or runs without it) and says so.
            auto decided = [&] {
                return std::all_of(all.begin(), all.end(), [](auto &c) {
                    const QByteArray outcome = c->outcome();
                    return !c->running() || outcome == "running" || outcome == "unguarded";
                });
            };
            QTRY_VERIFY_WITH_TIMEOUT(decided(), patienceMs + 30000);
            QStringList report;
            std::vector<Copy *> left;
            for (auto &c : all) {
                report << QString::fromLatin1(c->outcome()) + ": " + c->status();
                if (c->running())
                    left.push_back(c.get());
            }
            const QByteArray where =
                QStringLiteral("round %1: %2").arg(round + 1).arg(report.join(", ")).toUtf8();
            QVERIFY2(left.size() == 1 && left.front()->outcome() == "running", where.constData());
            Copy *holder = left.front();
            qint64 last = 0;
            for (auto &c : all)
                if (c.get() != holder) {
                    QVERIFY2(c->endedWith(0) && c->outcome() == "shown", where.constData());
                    last = std::max(last, c->endedAfter());
                }
            took.push_back(last);
            holder->kill();
            QVERIFY2(
                holder->shows() >= 1 && holder->shows() <= copies - 1,
                (where + ": shown " + QByteArray::number(holder->shows()) + " times").constData());
        }
        std::sort(took.begin(), took.end());
        qInfo("%d copies at once, the first silent for %d ms: %d rounds in %.1f s; the last "
              "asker ended %lld ms after the start (median), %lld ms (slowest)",
              copies, silenceMs, rounds, double(total.elapsed()) / 1000, took[took.size() / 2],
              took.back());
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--copy") == 0)
        return runCopy(argc, argv);
    QCoreApplication app(argc, argv);
    TestSingleInstance test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
