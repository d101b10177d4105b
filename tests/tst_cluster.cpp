// The board on several hosts (scripts/board --server cluster) under faults injected while
// clients post and poll through its balancer: the database primary killed, a web node killed,
// the primary stopped for longer than Patroni's time to live, the primary cut off from the
// other hosts by nftables and healed, an etcd member restarted. A seeded schedule
// (BREVIO_CLUSTER_SEED repeats one, BREVIO_CLUSTER_ROUNDS runs the faults that many times
// over; one round in ctest); after each fault and heal, the checks:
//
// - every post answered 200 is on the board exactly once, in the order the board took them (one
//   answered before another was sent stands below it), and no post answered otherwise is
//   there twice;
// - every board read, through the balancer or straight from a web node, was whole and is the
//   board as it now stands from its top line down: nothing a reader saw was lost or torn;
// - a web node never served a board older than one it had served;
// - the cluster took posts again, both web nodes served the board, the database hosts
//   replicate and etcd's three members are healthy: the next fault meets a whole cluster.
//
// The load is bench/board_load's trace mode (posts and polls at fixed rates, each request's
// outcome with its times), the readers are threads of this test, those of a web node in the
// node's network namespace. Each fault prints its figures: the longest time without a post
// answered 200, and without a board read, around it.
//
// Beside them the real program runs on a desktop of its own (Xvfb, trayer), its clock sped up
// by faketime so that it polls the board through the balancer every 3 s, its main window
// hidden so that the others' lines are announced. While each fault is on, its user opens the
// main window from the tray, posts a line and closes it again; once the cluster is back, opens
// it again and presses Enter on a line left marked as not sent. The checks, besides: each of
// the others' lines is announced once at most, in the board's order, none that came while the
// window was hidden missed; each line of the user's is on the board exactly once, and one not
// sent at first was marked as such and went out on the second Enter.
#include "deployment.h"
#include "desktop.h"
#include "httpprobe.h"
#include "programuser.h"
#include "testdir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

struct Ran
{
    int code = -1;
    QByteArray out;
};

Ran run(const QString &program, const QStringList &args, int ms = 30000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    p.closeWriteChannel();
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

QList<qint64> pidsIn(const QString &netns)
{
    QList<qint64> pids;
    for (const QByteArray &word : run("ip", {"netns", "pids", netns}).out.split('\n'))
        if (!word.trimmed().isEmpty())
            pids << word.trimmed().toLongLong();
    return pids;
}

QByteArray commandOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

void signalAll(const QList<qint64> &pids, int number)
{
    for (const qint64 pid : pids)
        ::kill(pid_t(pid), number);
}

// One board as read: when, what came, and its lines (hashed), so that it can be compared with
// the board as it stands later.
struct Read
{
    qint64 start = 0;
    qint64 end = 0;
    long status = 0;
    qint64 id = -1;
    bool whole = false;
    QList<size_t> lines;
};

qint64 etagId(const QByteArray &etag)
{
    static const QRegularExpression id(QStringLiteral("^\"b(\\d+)-"));
    const auto m = id.match(QString::fromLatin1(etag));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

QList<size_t> hashedLines(const QByteArray &board)
{
    QList<size_t> lines;
    for (const QByteArray &line : board.split('\n'))
        if (!line.isEmpty())
            lines << qHash(line);
    return lines;
}

// Reads the board again and again from a thread of its own, in a network namespace when one is
// named (a web node's own address is reached only from inside the cluster's network).
class Reader
{
public:
    Reader(QString name, QString netns, QByteArray url)
        : name_(std::move(name)), netns_(std::move(netns)), url_(std::move(url))
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~Reader() { stop(); }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    QString name() const { return name_; }
    QList<Read> reads() const
    {
        QMutexLocker lock(&mutex_);
        return reads_;
    }

private:
    void loop()
    {
        if (!netns_.isEmpty()) {
            const int fd = ::open(QFile::encodeName("/run/netns/" + netns_).constData(),
                                  O_RDONLY | O_CLOEXEC);
            // The namespace of this thread only: the sockets it makes are the node's.
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                qWarning("%s: cannot enter %s", qPrintable(name_), qPrintable(netns_));
                return;
            }
            ::close(fd);
        }
        while (!stopping_) {
            Read r;
            r.start = now();
            const Probe p = probe(url_ + "pager.txt");
            r.end = now();
            r.status = p.status;
            if (p.status == 200) {
                r.id = etagId(p.header("etag"));
                r.whole = p.complete && p.body.endsWith("\r\n");
                r.lines = hashedLines(p.body);
            }
            {
                QMutexLocker lock(&mutex_);
                reads_ << r;
            }
            for (int i = 0; i < 3 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    QString name_;
    QString netns_;
    QByteArray url_;
    std::atomic<bool> stopping_{false};
    mutable QMutex mutex_;
    QList<Read> reads_;
    std::thread thread_;
};

// bench/board_load's trace mode through the balancer: posts and polls at fixed rates until it
// is told to stop, each request's outcome as a line.
struct Request
{
    long post = 0; // 0: a poll
    qint64 due = 0;
    qint64 end = 0;
    int status = 0;
    qint64 id = -1;
};

class Load
{
public:
    Load(const QByteArray &base, const QByteArray &prefix, double posts, double polls)
    {
        load_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        load_.start(QStringLiteral(BREVIO_BOARD_LOAD),
                    {"trace", QString::fromUtf8(base), QString::number(posts), QString::number(polls),
                     QString::fromUtf8(prefix)});
        load_.waitForStarted(5000);
    }
    // Lets the requests under way end (60 s at most) and reads them all.
    void finish()
    {
        load_.closeWriteChannel();
        load_.waitForFinished(90000);
    }
    QList<Request> requests()
    {
        buffer_ += load_.readAllStandardOutput();
        const qsizetype last = buffer_.lastIndexOf('\n');
        if (last >= 0) {
            for (const QByteArray &line : buffer_.left(last).split('\n')) {
                const QList<QByteArray> w = line.split(' ');
                Request r;
                if (w.size() == 5 && w[0] == "post")
                    r = {w[1].toLong(), w[2].toLongLong(), w[3].toLongLong(), w[4].toInt(), -1};
                else if (w.size() == 5 && w[0] == "poll")
                    r = {0, w[1].toLongLong(), w[2].toLongLong(), w[3].toInt(), w[4].toLongLong()};
                else
                    continue;
                requests_ << r;
            }
            buffer_.remove(0, last + 1);
        }
        return requests_;
    }
    bool running() const { return load_.state() == QProcess::Running; }

private:
    QProcess load_;
    QByteArray buffer_;
    QList<Request> requests_;
};

// The board's lines as the program shows them: without their line ends, oldest first.
QStringList boardLines(const QByteArray &board)
{
    QStringList lines;
    for (const QByteArray &line : board.split('\n'))
        if (!line.isEmpty())
            lines.prepend(QString::fromUtf8(line.endsWith('\r') ? line.chopped(1) : line));
    return lines;
}

// A line of the program's user: when it was typed and sent, what came of it.
struct OwnLine
{
    QString text;
    QString fault;
    qint64 sent = 0;          // Enter pressed, the fault on
    bool marked = false;      // left in the input line, marked as not sent
    bool thereAnyway = false; // marked, yet on the board when the user looked again
    qint64 back = 0;          // the cluster took posts again
    qint64 resent = 0;        // Enter pressed again, once it did
    qint64 gone = 0;          // the input line emptied by the program: the board took it
};

// The real program and its user. The program polls the board through the balancer, its clock
// sped up; the user keeps its main window hidden but to post, so that the others' lines are
// announced, and reads the notification window's text now and then without dismissing it:
// a click while a poll's lines come in would take lines away unread.
class ProgramOnTheBoard
{
public:
    static constexpr int Speed = 10; // the program's 30 s poll every 3 s

    ProgramOnTheBoard(Desktop &desktop, const QByteArray &base)
        : desktop_(desktop), user_(desktop), base_(base)
    {
    }
    ~ProgramOnTheBoard()
    {
        if (brevio_.state() != QProcess::NotRunning) {
            brevio_.kill();
            brevio_.waitForFinished(5000);
        }
    }

    // Starts the program on a board of one line, which its settings count as seen: every line
    // that comes after it is new.
    void start()
    {
        const Probe first = probe(base_ + "pager.php?name=setup&text=first");
        QVERIFY2(first.status == 200, "the first line could not be posted");
        writeFile(work_.filePath("brevio.cfg"), "ann\r\n" + base_ + "\r\n1\r\n");
        brevio_.setProcessEnvironment(withFasterClock(desktop_.env(), Speed));
        brevio_.setWorkingDirectory(work_.path());
        brevio_.setProcessChannelMode(QProcess::ForwardedChannels);
        brevio_.start(QStringLiteral(BREVIO_BINARY), {});
        QVERIFY(brevio_.waitForStarted(5000));
        for (QDeadlineTimer d(20000); icon_.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            icon_ = desktop_.trayIcon();
        QVERIFY2(!icon_.isEmpty(), "the program's icon did not come into the tray");
    }
    bool running() const { return brevio_.state() == QProcess::Running; }

    // While a fault is on: the user opens the main window, posts a line and closes it again.
    void postDuring(const QString &fault, int number, int seed)
    {
        OwnLine line;
        line.fault = fault;
        line.text = QStringLiteral("own line %1 of seed %2").arg(number).arg(seed);
        QString main;
        open(main);
        if (main.isEmpty())
            return;
        const QString typed = user_.type(main, line.text);
        QVERIFY2(typed == line.text,
                 qPrintable("typed \"" + line.text + "\", the input line holds \"" + typed + "\""));
        line.sent = now();
        desktop_.xdotool({"key", "Return"});
        // Within the program's own wait for an answer (9 s at its pace): taken, or marked.
        for (QDeadlineTimer d(12000); !d.hasExpired(); QTest::qWait(100)) {
            const QImage s = user_.shot(main);
            if (s.isNull())
                continue;
            if (ProgramUser::notSentTint(s)) {
                line.marked = true;
                break;
            }
            if (!ProgramUser::inputHasText(s)) {
                line.gone = now();
                break;
            }
        }
        lines_ << line;
        close(main);
    }

    // Once the cluster takes posts again: the user opens the main window and sends again what
    // the program left marked as not sent, unless the board has it already.
    void sendAgain(qint64 back)
    {
        if (lines_.isEmpty() || lines_.last().gone)
            return;
        OwnLine &line = lines_.last();
        line.back = back;
        QString main;
        open(main);
        if (main.isEmpty())
            return;
        const QImage s = user_.shot(main);
        QVERIFY2(!s.isNull(), "no screenshot of the main window");
        line.marked = line.marked || ProgramUser::notSentTint(s);
        const QString held = ProgramUser::inputHasText(s) ? user_.copyText(main) : QString();
        if (held.isEmpty()) {
            // Its answer came after the user had closed the window, and it was taken.
            QVERIFY2(!line.marked, "a line marked as not sent lost its text");
            line.gone = now();
        } else {
            QVERIFY2(
                line.marked,
                qPrintable("\"" + held + "\" stayed in the input line, not marked as not sent"));
            QCOMPARE(held, line.text);
            const QByteArray entry = ") ann: " + line.text.toUtf8() + "\r\n";
            const Probe board = probe(base_ + "pager.txt");
            QVERIFY2(board.status == 200, "the board could not be read");
            if (board.body.contains(entry)) {
                // Taken, though its answer said otherwise: the user sees it there and empties
                // the input line rather than send it twice.
                line.thereAnyway = true;
                desktop_.xdotool({"windowfocus", "--sync", main});
                desktop_.xdotool({"key", "ctrl+a", "BackSpace"});
            } else {
                line.resent = now();
                desktop_.xdotool({"windowfocus", "--sync", main});
                desktop_.xdotool({"key", "Return"});
                for (QDeadlineTimer d(20000); !d.hasExpired() && !line.gone; QTest::qWait(100)) {
                    const QImage after = user_.shot(main);
                    if (!after.isNull() && !ProgramUser::inputHasText(after) &&
                        !ProgramUser::notSentTint(after))
                        line.gone = now();
                }
                QVERIFY2(line.gone,
                         qPrintable("\"" + line.text +
                                    "\" was not sent again once the cluster took posts"));
            }
        }
        close(main);
    }

    // Reads what the notification window holds now (without dismissing it): every line it
    // shows, newest on top, that it showed before still below them.
    void read()
    {
        Reading r;
        r.at = now();
        const QString notify = desktop_.visibleWindow(QStringLiteral("Brevio Notify"));
        if (!notify.isEmpty())
            r.lines = user_.copyText(notify).split('\n');
        std::reverse(r.lines.begin(), r.lines.end());
        if (!readings_.isEmpty()) {
            const QStringList &before = readings_.last().lines;
            QVERIFY2(r.lines.mid(0, before.size()) == before,
                     qPrintable(QStringLiteral("the notification window held %1 lines, now %2 "
                                               "that do not begin with them")
                                    .arg(before.size())
                                    .arg(r.lines.size())));
        }
        readings_ << r;
    }
    // Once the board stands still: until the program has announced its top line (or 20 s).
    void catchUp(const QString &top)
    {
        for (QDeadlineTimer d(20000); !d.hasExpired(); QTest::qWait(1000)) {
            read();
            if (!readings_.last().lines.isEmpty() && readings_.last().lines.last() == top)
                return;
            readings_.removeLast();
        }
        read();
    }

    // The checks against the board as it stands (`lines`, oldest first) and the load's posts.
    struct Count
    {
        int announced = 0, missed = 0, twice = 0, notInOrder = 0, foreign = 0;
    };
    void check(const QStringList &lines, const QList<Request> &load, const QByteArray &prefix,
               const QString &when, Count &c) const
    {
        // Own lines: each on the board exactly once.
        for (const OwnLine &own : lines_) {
            const QString line = QStringLiteral(") ann: ") + own.text;
            qsizetype n = 0;
            for (const QString &l : lines)
                n += l.endsWith(line);
            if (n != 1)
                qWarning("%s: \"%s\" is on the board %lld times", qPrintable(when),
                         qPrintable(own.text), qint64(n));
            QVERIFY2(n == 1 || (n == 0 && !own.gone && !own.resent && !own.thereAnyway),
                     qPrintable(QStringLiteral("%1: \"%2\" is on the board %3 times")
                                    .arg(when, own.text)
                                    .arg(n)));
        }
        if (readings_.isEmpty())
            return;
        const QStringList &announced = readings_.last().lines;
        QHash<QString, qsizetype> at;
        for (qsizetype i = 0; i < lines.size(); ++i)
            at.insert(lines[i], i);
        QHash<QString, int> times;
        qsizetype last = -1;
        for (const QString &l : announced) {
            ++c.announced;
            if (++times[l] == 2)
                ++c.twice, qWarning("%s: \"%s\" announced twice", qPrintable(when), qPrintable(l));
            const qsizetype p = at.value(l, -1);
            if (p < 0) {
                ++c.foreign;
                qWarning("%s: \"%s\" announced, not on the board", qPrintable(when), qPrintable(l));
                continue;
            }
            if (p < last)
                ++c.notInOrder;
            last = std::max(last, p);
        }
        // Missed: a line below one a reading showed, not announced, though the main window
        // stayed hidden from the line's post to that reading (a line that came while it was
        // open, or just before, is shown there instead).
        QHash<long, const Request *> posts;
        for (const Request &r : load)
            if (r.post)
                posts.insert(r.post, &r);
        const QString mark = QStringLiteral(") load: ") + QString::fromUtf8(prefix) + ' ';
        qsizetype from = lines.indexOf(QStringLiteral("setup: first")) + 1;
        for (const Reading &r : readings_) {
            const qsizetype top = r.lines.isEmpty() ? -1 : at.value(r.lines.last(), -1);
            for (qsizetype i = from; i <= top; ++i) {
                if (times.contains(lines[i]))
                    continue;
                qint64 due = -1;
                if (const qsizetype m = lines[i].indexOf(mark); m >= 0) {
                    const Request *post = posts.value(lines[i].mid(m + mark.size()).toLong());
                    due = post ? post->due : -1;
                } else {
                    for (const OwnLine &own : lines_)
                        if (lines[i].endsWith(") ann: " + own.text))
                            due = own.sent;
                }
                bool seen = false;
                for (const auto &[opened, closed] : opens_)
                    seen = seen || (opened < r.at && due >= 0 && due < closed);
                if (!seen) {
                    ++c.missed;
                    qWarning("%s: \"%s\" never announced", qPrintable(when), qPrintable(lines[i]));
                }
            }
            from = std::max(from, top + 1);
        }
        qInfo("%s: the program announced %d lines, missed %d, %d twice, %d out of order, %d "
              "not on the board",
              qPrintable(when), c.announced, c.missed, c.twice, c.notInOrder, c.foreign);
        QCOMPARE(c.missed, 0);
        QCOMPARE(c.twice, 0);
        QCOMPARE(c.notInOrder, 0);
        QCOMPARE(c.foreign, 0);
    }
    const QList<OwnLine> &ownLines() const { return lines_; }

private:
    struct Reading
    {
        qint64 at = 0;
        QStringList lines; // oldest first
    };
    Desktop &desktop_;
    ProgramUser user_;
    QByteArray base_;
    QTemporaryDir work_;
    QProcess brevio_;
    QString icon_;
    QList<OwnLine> lines_;
    QList<Reading> readings_;
    QList<std::pair<qint64, qint64>> opens_; // the main window shown, from when to when

    // A left click on the tray icon, after a look at what the notification window holds.
    void open(QString &main)
    {
        read();
        desktop_.xdotool({"mousemove", "--window", icon_, "8", "8", "click", "1"});
        opens_.append({now(), LLONG_MAX});
        for (QDeadlineTimer d(10000); main.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            main = desktop_.visibleWindow(QStringLiteral(" Brevio by Tamrik"));
        QVERIFY2(!main.isEmpty(), "a tray click showed no main window");
    }
    void close(const QString &main)
    {
        desktop_.closeBox(main);
        bool hidden = false;
        for (QDeadlineTimer d(5000); !hidden && !d.hasExpired(); QTest::qWait(50))
            hidden = desktop_.visibleWindow(QStringLiteral(" Brevio by Tamrik")).isEmpty();
        opens_.last().second = now();
        QVERIFY2(hidden, "the main window did not close");
    }
};

// The longest stretch within [from, to] without an answer 200 among the requests chosen.
double longestGap(const QList<Request> &requests, bool posts, qint64 from, qint64 to)
{
    QList<qint64> answers{from};
    for (const Request &r : requests)
        if ((r.post != 0) == posts && r.status == 200 && r.end > from && r.end < to)
            answers << r.end;
    answers << to;
    std::sort(answers.begin(), answers.end());
    qint64 gap = 0;
    for (qsizetype i = 1; i < answers.size(); ++i)
        gap = std::max(gap, answers[i] - answers[i - 1]);
    return double(gap) / 1000.0;
}

// What one fault did: its name, when it came and when it was healed, what was measured.
struct Outcome
{
    QString fault;
    QString target;
    qint64 at = 0;
    qint64 healed = 0;   // the heal of a fault that has one, else 0
    qint64 back = 0;     // the cluster took posts again, and served the board from both nodes
    double noPosts = 0;  // seconds, the longest without a post answered 200
    double noReads = 0;  // seconds, the longest without a board read through the balancer
    double demoted = -1; // seconds until a primary cut off stopped taking writes
};

class Cluster;
struct Fault
{
    const char *name;
    // Injects the fault (and heals it, where it has a heal), filling in what it did; calls
    // `during` while the fault is on.
    std::function<void(Cluster &, QRandomGenerator &, Outcome &,
                       const std::function<void()> &during)>
        inject;
};

class Cluster
{
public:
    explicit Cluster(const QString &data)
        : data_(data), deployment_("cluster", options(data))
    {
    }
    bool started() { return deployment_.started(); }
    Deployment &deployment() { return deployment_; }
    QString netns(const QString &host) const { return deployment_.hostNetns(host); }
    QByteArray address(const QString &host) const { return deployment_.hostAddress(host); }

    // Asks a database host's Patroni, from the balancer's host: 200 or 503, 0 for no answer.
    int patroni(const QString &host, const QString &path) const
    {
        const Ran r = run("ip", {"netns", "exec", netns("lb"), "curl", "-s", "-o", "/dev/null",
                                 "-m", "2", "-w", "%{http_code}",
                                 "http://" + address(host) + ":8008" + path});
        return r.out.toInt();
    }
    QString primary() const
    {
        for (const QString host : {"db1", "db2"})
            if (patroni(host, "/primary") == 200)
                return host;
        return {};
    }
    // Both database hosts up, one the primary and the other its synchronous standby.
    bool replicating() const
    {
        const QString p = primary();
        return !p.isEmpty() && patroni(p == "db1" ? "db2" : "db1", "/sync") == 200;
    }
    // All three etcd members healthy, asked from the balancer's host: a fault that comes while
    // a member restarted before it is still rejoining would take etcd's quorum, which is not
    // the fault the schedule means.
    bool consensus() const
    {
        QStringList endpoints;
        for (const QString host : {"db1", "db2", "lb"})
            endpoints << "http://" + address(host) + ":2379";
        return run("ip", {"netns", "exec", netns("lb"), "env", "ETCDCTL_API=3", "etcdctl",
                          "--endpoints=" + endpoints.join(','), "--command-timeout=2s",
                          "endpoint", "health"},
                   10000)
                   .code == 0;
    }
    // Whether a PostgreSQL still takes writes, asked on its own host (a host cut off from the
    // others still reaches itself).
    bool takesWrites(const QString &host) const
    {
        const Ran r = run("ip", {"netns", "exec", netns(host), "env",
                                 "PGPASSWORD=" + superuserPassword(), "psql", "-X", "-tA",
                                 "-c", "SELECT pg_is_in_recovery()",
                                 "host=" + address(host) + " user=postgres dbname=postgres "
                                                           "connect_timeout=2"},
                          5000);
        return r.code == 0 && r.out.trimmed() == "f";
    }
    QString superuserPassword() const
    {
        QFile f(data_ + "/cluster/secrets.json");
        return f.open(QIODevice::ReadOnly)
                   ? QJsonDocument::fromJson(f.readAll()).object().value("superuser").toString()
                   : QString();
    }

private:
    static DeploymentOptions options(const QString &data)
    {
        DeploymentOptions o;
        o.data = data;
        // Every entry served: a read is compared with the whole board as it stands later.
        o.cap = 0;
        return o;
    }

    QString data_;
    Deployment deployment_;
};

// Every process of a host but its etcd member: the database server, Patroni and PostgreSQL.
QList<qint64> databaseProcesses(Cluster &c, const QString &host)
{
    QList<qint64> pids;
    for (const qint64 pid : pidsIn(c.netns(host)))
        if (commandOf(pid) != "etcd")
            pids << pid;
    return pids;
}

// The five faults. Each picks its target when it comes (the primary of the moment, a web node
// or an etcd member drawn from the schedule's generator).
const QList<Fault> &faults()
{
    static const QList<Fault> all{
        {"kill -9 the database primary",
         [](Cluster &c, QRandomGenerator &, Outcome &o, const std::function<void()> &during) {
             o.target = c.primary();
             o.at = now();
             signalAll(databaseProcesses(c, o.target), SIGKILL);
             during();
         }},
        {"kill -9 a web node",
         [](Cluster &c, QRandomGenerator &random, Outcome &o, const std::function<void()> &during) {
             o.target = random.bounded(2) ? "web2" : "web1";
             o.at = now();
             signalAll(pidsIn(c.netns(o.target)), SIGKILL);
             during();
         }},
        {"stop the primary past Patroni's time to live, then resume it",
         [](Cluster &c, QRandomGenerator &, Outcome &o, const std::function<void()> &during) {
             o.target = c.primary();
             const QList<qint64> pids = pidsIn(c.netns(o.target));
             o.at = now();
             signalAll(pids, SIGSTOP);
             during();
             // The leader's key lives 10 s.
             QTest::qWait(int(std::max<qint64>(0, o.at + 15000 - now())));
             signalAll(pids, SIGCONT);
             o.healed = now();
         }},
        {"cut the primary off with nftables, then heal",
         [](Cluster &c, QRandomGenerator &, Outcome &o, const std::function<void()> &during) {
             o.target = c.primary();
             const QString ns = c.netns(o.target);
             QProcess nft;
             nft.start("ip", {"netns", "exec", ns, "nft", "-f", "-"});
             nft.write("table inet brevio_fault {\n"
                       "  chain input { type filter hook input priority -10; iifname \"eth0\" drop; }\n"
                       "  chain output { type filter hook output priority -10; oifname \"eth0\" drop; }\n"
                       "}\n");
             nft.closeWriteChannel();
             o.at = now();
             QVERIFY2(nft.waitForFinished(10000) && nft.exitCode() == 0,
                      nft.readAllStandardError().constData());
             // Fencing: the old primary stops taking writes by itself, before the heal.
             QElapsedTimer cut;
             cut.start();
             while (cut.elapsed() < 25000 && o.demoted < 0) {
                 if (!c.takesWrites(o.target))
                     o.demoted = double(now() - o.at) / 1000.0;
                 else
                     QTest::qWait(250);
             }
             // The program's user posts once the time to stop taking writes has been measured.
             during();
             QTest::qWait(int(std::max<qint64>(0, 25000 - cut.elapsed())));
             QVERIFY2(run("ip", {"netns", "exec", ns, "nft", "delete", "table", "inet",
                                 "brevio_fault"})
                              .code == 0,
                      "the cut could not be healed");
             o.healed = now();
             QVERIFY2(o.demoted >= 0, qPrintable(o.target + " cut off still took writes 25 s on"));
         }},
        {"restart an etcd member",
         [](Cluster &c, QRandomGenerator &random, Outcome &o, const std::function<void()> &during) {
             static const QStringList members{"db1", "db2", "lb"};
             o.target = members[int(random.bounded(3))];
             const qint64 pid = c.deployment().serverPid(o.target + " etcd");
             o.at = now();
             QVERIFY(pid > 0 && ::kill(pid_t(pid), SIGTERM) == 0);
             during();
             QElapsedTimer again;
             again.start();
             while (c.deployment().serverPid(o.target + " etcd") == pid && again.elapsed() < 30000)
                 QTest::qWait(100);
             QVERIFY2(c.deployment().serverPid(o.target + " etcd") != pid,
                      "the member was not started again");
         }},
    };
    return all;
}

int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

} // namespace

class TestCluster : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the cluster's hosts are network namespaces: root only");
        QString missing;
        if (!Deployment::available("cluster", &missing))
            QSKIP(qPrintable(missing + " is not installed (scripts/test installs it)"));
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "xclip", "import"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        if (!QFile::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"))
            QSKIP("faketime is not installed (scripts/test installs it)");
        // libcurl's global state, before the readers' threads use it.
        probe("http://127.0.0.1:1/");
    }

    void faultsWhileClientsPostAndPoll()
    {
        const int seed = envNumber("BREVIO_CLUSTER_SEED", int(QRandomGenerator::global()->bounded(1000000)));
        const int rounds = envNumber("BREVIO_CLUSTER_ROUNDS", 1);
        qInfo("seed %d (BREVIO_CLUSTER_SEED=%d repeats this schedule), %d round(s)", seed, seed,
              rounds);
        QRandomGenerator random{quint32(seed)};
        QTemporaryDir dir;
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        QElapsedTimer took;
        took.start();
        Cluster cluster(dir.filePath("data"));
        QVERIFY(cluster.started());
        qInfo("cluster up in %.1f s", double(took.elapsed()) / 1000.0);
        const QByteArray base = cluster.deployment().baseUrl();
        Desktop desktop(true);
        QVERIFY2(desktop.ready(), qPrintable(desktop.problem()));
        ProgramOnTheBoard program(desktop, base);
        program.start();
        if (QTest::currentTestFailed())
            return;

        std::vector<std::unique_ptr<Reader>> readers;
        readers.push_back(std::make_unique<Reader>("the balancer", QString(), base));
        for (const QString host : {"web1", "web2"})
            readers.push_back(std::make_unique<Reader>(
                host, cluster.netns(host), "http://" + cluster.address(host) + "/board/"));
        const QByteArray prefix = "post-" + QByteArray::number(seed);
        Load load(base, prefix, 10, 5);
        QTest::qWait(3000);

        QList<Fault> schedule;
        for (int round = 0; round < rounds; ++round) {
            QList<Fault> order = faults();
            std::shuffle(order.begin(), order.end(), random);
            schedule += order;
        }
        QList<Outcome> outcomes;
        for (const Fault &fault : std::as_const(schedule)) {
            Outcome o;
            o.fault = QString::fromUtf8(fault.name);
            const int own = int(program.ownLines().size()) + 1;
            fault.inject(cluster, random, o, [&] { program.postDuring(o.fault, own, seed); });
            if (QTest::currentTestFailed())
                return;
            const qint64 last = o.healed ? o.healed : o.at;
            awaitRecovery(cluster, readers, load, last, o);
            if (QTest::currentTestFailed())
                return;
            program.sendAgain(o.back);
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(program.running(), "the program ended");
            // The time without posts and reads, from a little before the fault to recovery.
            const QList<Request> requests = load.requests();
            o.noPosts = longestGap(requests, true, o.at - 1000, o.back + 1000);
            o.noReads = longestGap(requests, false, o.at - 1000, o.back + 1000);
            qInfo("figure: %s (%s): posts %.1f s, reads %.1f s without an answer 200; back "
                  "%.1f s after the %s%s",
                  qPrintable(o.fault), qPrintable(o.target), o.noPosts, o.noReads,
                  double(o.back - last) / 1000.0, o.healed ? "heal" : "fault",
                  o.demoted >= 0
                      ? qPrintable(QStringLiteral("; the old primary stopped taking writes "
                                                  "%1 s after the cut")
                                       .arg(o.demoted, 0, 'f', 1))
                      : "");
            outcomes << o;
            describe(program.ownLines().last());
            program.read();
            check(cluster, readers, load, program, prefix, "after " + o.fault);
            if (QTest::currentTestFailed())
                return;
            QTest::qWait(2000);
        }
        load.finish();
        for (auto &reader : readers)
            reader->stop();
        const QStringList final = boardLines(probe(base + "pager.txt").body);
        program.catchUp(final.value(final.size() - 1));
        ProgramOnTheBoard::Count count;
        check(cluster, readers, load, program, prefix, "at the end", &count);
        summarize(outcomes, load.requests());
        summarize(program, count);
        qInfo("schedule of seed %d done in %.1f s", seed, double(took.elapsed()) / 1000.0);
    }

private:
    // Until a post sent after `since` is answered 200, both web nodes have served a board
    // read after it, and the database hosts replicate again.
    void awaitRecovery(Cluster &cluster, const std::vector<std::unique_ptr<Reader>> &readers,
                       Load &load, qint64 since, Outcome &o)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            bool posts = false;
            for (const Request &r : load.requests())
                if (r.post && r.status == 200 && r.due > since) {
                    posts = true;
                    o.back = std::max(o.back, r.end);
                    break;
                }
            bool nodes = true;
            for (const auto &reader : readers) {
                bool read = false;
                for (const Read &r : reader->reads())
                    if (r.status == 200 && r.start > since) {
                        read = true;
                        o.back = std::max(o.back, r.end);
                        break;
                    }
                nodes = nodes && read;
            }
            if (posts && nodes && cluster.replicating() && cluster.consensus())
                return;
            if (waited.elapsed() > 180000) {
                QFAIL(qPrintable(QStringLiteral("%1 (%2): not back after 180 s (posts %3, every "
                                                "node read %4, replicating %5, etcd %6)")
                                     .arg(o.fault, o.target)
                                     .arg(posts)
                                     .arg(nodes)
                                     .arg(cluster.replicating())
                                     .arg(cluster.consensus())));
            }
            QTest::qWait(500);
        }
    }

    // The checks, against the board as it stands now, read in full through the balancer.
    void check(Cluster &cluster, const std::vector<std::unique_ptr<Reader>> &readers, Load &load,
               const ProgramOnTheBoard &program, const QByteArray &prefix, const QString &when,
               ProgramOnTheBoard::Count *count = nullptr)
    {
        const qint64 at = now();
        Probe board;
        for (int attempt = 0; attempt < 20 && board.status != 200; ++attempt) {
            board = probe(cluster.deployment().baseUrl() + "pager.txt");
            if (board.status != 200)
                QTest::qWait(500);
        }
        QVERIFY2(board.status == 200, qPrintable(when + ": the board could not be read"));
        const QList<QByteArray> lines = board.body.split('\n');
        const QList<size_t> hashes = hashedLines(board.body);

        // Posts: each of ours by its number, where it stands (0 the oldest).
        const QByteArray mark = "(12:00:00) load: post-";
        QHash<long, QList<qsizetype>> where;
        qsizetype position = 0;
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (it->isEmpty())
                continue;
            if (it->startsWith(mark)) {
                const QByteArray rest = it->mid(it->indexOf(' ', mark.size()) + 1).trimmed();
                where[rest.toLong()] << position;
            }
            ++position;
        }
        QList<Request> answered;
        int lost = 0, twice = 0, errorsThere = 0;
        for (const Request &r : load.requests()) {
            if (!r.post || r.end > at)
                continue;
            const qsizetype n = where.value(r.post).size();
            if (r.status == 200) {
                answered << r;
                lost += n == 0;
                twice += n > 1;
                if (n != 1)
                    qWarning("%s: post %ld, answered 200 at %lld, is on the board %lld times",
                             qPrintable(when), r.post, r.end, qint64(n));
            } else {
                twice += n > 1;
                errorsThere += n == 1;
            }
        }
        qInfo("%s: %lld posts answered 200, lost %d, twice %d; %d answered with an error are "
              "on the board all the same",
              qPrintable(when), qint64(answered.size()), lost, twice, errorsThere);
        QCOMPARE(lost, 0);
        QCOMPARE(twice, 0);
        // Order: a post answered before another was sent stands below it.
        std::sort(answered.begin(), answered.end(),
                  [](const Request &a, const Request &b) { return a.due < b.due; });
        QList<Request> byEnd = answered;
        std::sort(byEnd.begin(), byEnd.end(),
                  [](const Request &a, const Request &b) { return a.end < b.end; });
        qsizetype highest = -1, next = 0;
        for (const Request &b : std::as_const(answered)) {
            for (; next < byEnd.size() && byEnd[next].end < b.due; ++next)
                highest = std::max(highest, where.value(byEnd[next].post).value(0));
            QVERIFY2(where.value(b.post).value(0) > highest,
                     qPrintable(QStringLiteral("%1: post %2 stands below one answered before it "
                                               "was sent")
                                    .arg(when)
                                    .arg(b.post)));
        }

        // Reads: whole, and the board as it now stands from their top line down; a node's
        // never older than one it served before.
        for (const auto &reader : readers) {
            qint64 newest = -1;
            int reads = 0, older = 0;
            for (const Read &r : reader->reads()) {
                if (r.status != 200 || r.end > at)
                    continue;
                ++reads;
                QVERIFY2(r.whole, qPrintable(when + ": a torn board from " + reader->name()));
                const qsizetype top = r.lines.isEmpty() ? -1 : hashes.indexOf(r.lines.first());
                QVERIFY2(top >= 0 && hashes.mid(top) == r.lines,
                         qPrintable(QStringLiteral("%1: a board read from %2 at %3 is not the "
                                                   "board as it stands (lost or torn entries)")
                                        .arg(when, reader->name())
                                        .arg(r.start)));
                older += r.id < newest;
                newest = std::max(newest, r.id);
            }
            if (reader->name() == "the balancer")
                qInfo("%s: %d boards read through the balancer, %d older than one read before "
                      "(a client moving between the nodes)",
                      qPrintable(when), reads, older);
            else
                QVERIFY2(older == 0, qPrintable(QStringLiteral("%1: %2 served %3 boards older "
                                                               "than one it had served")
                                                    .arg(when, reader->name())
                                                    .arg(older)));
        }

        // The program: what it announced, and the user's lines.
        ProgramOnTheBoard::Count c;
        program.check(boardLines(board.body), load.requests(), prefix, when, c);
        if (count)
            *count = c;
    }

    // What came of the line the user posted while a fault was on.
    static void describe(const OwnLine &line)
    {
        QString what;
        if (!line.marked)
            what = QStringLiteral("sent at once, the input line empty %1 s after Enter")
                       .arg(double(line.gone - line.sent) / 1000.0, 0, 'f', 2);
        else if (line.thereAnyway)
            what = QStringLiteral("marked as not sent, yet on the board when the cluster was back");
        else
            what = QStringLiteral("marked as not sent; Enter again %1 s after the cluster took "
                                  "posts again, sent %2 s after the first Enter")
                       .arg(double(line.resent - line.back) / 1000.0, 0, 'f', 1)
                       .arg(double(line.gone - line.sent) / 1000.0, 0, 'f', 1);
        qInfo("figure: the program, %s: \"%s\" %s", qPrintable(line.fault), qPrintable(line.text),
              qPrintable(what));
    }
    static void summarize(const ProgramOnTheBoard &program, const ProgramOnTheBoard::Count &c)
    {
        // By fault: how the user's lines went, and how long from the first Enter until the
        // input line emptied.
        QMap<QString, QList<const OwnLine *>> byFault;
        for (const OwnLine &line : program.ownLines())
            byFault[line.fault] << &line;
        for (auto it = byFault.cbegin(); it != byFault.cend(); ++it) {
            int marked = 0;
            QList<double> took;
            for (const OwnLine *line : it.value()) {
                marked += line->marked;
                if (!line->thereAnyway)
                    took << double(line->gone - line->sent) / 1000.0;
            }
            std::sort(took.begin(), took.end());
            qInfo("figure: | %s | %lld | %lld | %d | %s |", qPrintable(it.key()),
                  qint64(it.value().size()), qint64(it.value().size() - marked), marked,
                  took.isEmpty() ? "-"
                                 : qPrintable(QStringLiteral("%1 / %2")
                                                  .arg(took[took.size() / 2], 0, 'f', 1)
                                                  .arg(took.last(), 0, 'f', 1)));
        }
        int marked = 0, anyway = 0;
        QList<double> went;
        for (const OwnLine &line : program.ownLines()) {
            marked += line.marked;
            anyway += line.thereAnyway;
            if (line.marked && !line.thereAnyway)
                went << double(line.gone - line.sent) / 1000.0;
        }
        std::sort(went.begin(), went.end());
        qInfo("figure: the program: %d lines announced, %d missed, %d twice; %lld own lines "
              "posted while a fault was on, %d marked as not sent (%d of them on the board all "
              "the same), the rest of those sent %s s after the first Enter (median / worst), "
              "each on the board exactly once",
              c.announced, c.missed, c.twice, qint64(program.ownLines().size()), marked, anyway,
              went.isEmpty() ? "-"
                             : qPrintable(QStringLiteral("%1 / %2")
                                              .arg(went[went.size() / 2], 0, 'f', 1)
                                              .arg(went.last(), 0, 'f', 1)));
    }

    // The figures of every fault: median and worst over its runs.
    static void summarize(const QList<Outcome> &outcomes, const QList<Request> &requests)
    {
        QMap<QString, QList<const Outcome *>> byFault;
        for (const Outcome &o : outcomes)
            byFault[o.fault] << &o;
        auto medianWorst = [](QList<double> v) {
            std::sort(v.begin(), v.end());
            return QStringLiteral("%1 / %2")
                .arg(v.isEmpty() ? 0 : v[v.size() / 2], 0, 'f', 1)
                .arg(v.isEmpty() ? 0 : v.last(), 0, 'f', 1);
        };
        for (auto it = byFault.cbegin(); it != byFault.cend(); ++it) {
            QList<double> posts, reads, demoted;
            for (const Outcome *o : it.value()) {
                posts << o->noPosts;
                reads << o->noReads;
                if (o->demoted >= 0)
                    demoted << o->demoted;
            }
            qInfo("figure: | %s | %lld | %s | %s |%s", qPrintable(it.key()),
                  qint64(it.value().size()), qPrintable(medianWorst(posts)),
                  qPrintable(medianWorst(reads)),
                  demoted.isEmpty()
                      ? ""
                      : qPrintable(" old primary stopped taking writes after " +
                                   medianWorst(demoted) + " s |"));
        }
        int posts = 0, ok = 0, polls = 0, read = 0;
        for (const Request &r : requests) {
            (r.post ? posts : polls) += 1;
            (r.post ? ok : read) += r.status == 200;
        }
        qInfo("figure: load: %d posts (%d answered 200), %d polls (%d answered 200)", posts, ok,
              polls, read);
    }
};

int main(int argc, char *argv[])
{
    // Qt Test ends a test function after five minutes; the schedule is one function, each of
    // its faults bounded by about five (the fault, 180 s for the cluster to come back, checks).
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) {
        const qint64 count = qint64(envNumber("BREVIO_CLUSTER_ROUNDS", 1)) * faults().size();
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((count * 300 + 300) * 1000));
    }
    QCoreApplication app(argc, argv);
    TestCluster test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_cluster.moc"
