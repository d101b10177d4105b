// Measures the program against baselines taken in the same run and prints one table of ratios.
//   brevio_bench BREVIO_BINARY MINIMALTRAY_BINARY CURLTRAY_BINARY [--quick] [--tray]
// The poll, first-show and wire figures drive the program's own windows and refresh in this
// process (offscreen); memory, start-up and idle CPU run the real binaries on an X display of
// their own with a real tray.
#include "app/startup.h"
#include "desktop.h"
#include "form1controls.h"
#include "phpboard.h"
#include "scriptedserver.h"
#include "server/boardtext.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "server/timestamp.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace brevio;

namespace {

struct Row
{
    QString what;
    double value;    // in `unit`
    double baseline; // in `unit`
    QString unit;
    QString baselineName;
    QString target; // empty when the figure has none
    bool met = true;
};

std::vector<Row> rows;

void addRow(Row row)
{
    std::fprintf(stderr, "  %s: %.3f %s (baseline %.3f)\n", qPrintable(row.what), row.value,
                 qPrintable(row.unit), row.baseline);
    rows.push_back(std::move(row));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// `count` entries of 60 bytes each (58 and CR LF), newest first like a real board; `fill`
// pads them, so two fills make two boards that share no line.
QByteArray makeBoard(int count, char fill = 'x')
{
    QByteArray board;
    board.reserve(qsizetype(count) * 60);
    for (int i = count; i > 0; --i) {
        QByteArray line = "(12:34:56) user" + QByteArray::number(i % 100).rightJustified(2, '0') +
                          ": entry " + QByteArray::number(i).rightJustified(7, '0') + " ";
        line = line.leftJustified(58, fill, true);
        board += line + "\r\n";
    }
    return board;
}

// `count` entries of 2 to 14 words drawn from an English text (the GPL in Debian's
// common-licenses), at that text's word frequencies: how a board of people's messages
// compresses, rather than one of numbered, padded entries. Empty when there is no such text.
QByteArray makeTextBoard(int count)
{
    QFile source(QStringLiteral("/usr/share/common-licenses/GPL-3"));
    if (!source.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> words = source.readAll().simplified().split(' ');
    std::mt19937 random(13);
    QByteArray board;
    int seconds = 12 * 3600;
    for (int i = 0; i < count; ++i) {
        seconds -= int(random() % 90) + 1;
        QByteArray line = QString::asprintf("(%02d:%02d:%02d) user%02d:", seconds / 3600 % 24,
                                            seconds / 60 % 60, seconds % 60, int(random() % 50))
                              .toLatin1();
        for (int w = 2 + int(random() % 13); w > 0; --w)
            line += ' ' + words[qsizetype(random() % words.size())];
        board += line + "\r\n";
    }
    return board;
}

QByteArray entry(int n)
{
    return ("(12:35:00) newcomer: fresh entry " + QByteArray::number(n) + " ")
               .leftJustified(58, 'y', true) +
           "\r\n";
}

double floorMs(const QByteArray &url)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start("sh", {"-c", "curl -s '" + QString::fromLatin1(url) + "' | wc -l"});
    p.waitForFinished(120000);
    return t.nsecsElapsed() / 1e6;
}

double rssKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble();
    return 0;
}

// CPU time of a whole process, the threads that have ended included (every poll runs on a thread
// of its own), from the kernel's per-process accounting (taskstats over generic netlink). /proc
// counts in 10 ms ticks, coarser than what an idle program spends in minutes; it is the
// fallback where netlink is closed.
class ProcessCpu
{
public:
    ProcessCpu()
    {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        if (fd_ < 0)
            return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return;
        const QByteArray name = QByteArrayLiteral(TASKSTATS_GENL_NAME) + '\0';
        const QByteArray reply = ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, name);
        const QByteArray id = attribute(reply, CTRL_ATTR_FAMILY_ID);
        if (id.size() >= 2)
            std::memcpy(&family_, id.constData(), 2);
    }
    ~ProcessCpu()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool precise() const { return family_ != 0; }

    double seconds(qint64 pid)
    {
        if (family_) {
            const quint32 tgid = quint32(pid);
            const QByteArray reply =
                ask(family_, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_TGID,
                    QByteArray(reinterpret_cast<const char *>(&tgid), sizeof tgid));
            const QByteArray stats =
                attribute(attribute(reply, TASKSTATS_TYPE_AGGR_TGID), TASKSTATS_TYPE_STATS);
            taskstats t{};
            if (stats.size() >= qsizetype(offsetof(taskstats, cpu_run_virtual_total) + 8)) {
                std::memcpy(&t, stats.constData(), std::min(sizeof t, size_t(stats.size())));
                return double(t.cpu_run_virtual_total) / 1e9;
            }
        }
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = f.readAll().split(')').last().trimmed().split(' ');
        return (fields.value(11).toDouble() + fields.value(12).toDouble()) / sysconf(_SC_CLK_TCK);
    }

private:
    // One request with one attribute; the payload of the answer (its attributes).
    QByteArray ask(quint16 type, quint8 command, quint16 attr, const QByteArray &value)
    {
        QByteArray message(NLMSG_HDRLEN + GENL_HDRLEN, '\0');
        QByteArray a(NLA_HDRLEN, '\0');
        const quint16 attrLength = quint16(NLA_HDRLEN + value.size());
        std::memcpy(a.data(), &attrLength, 2);
        std::memcpy(a.data() + 2, &attr, 2);
        a += value;
        a.resize(NLA_ALIGN(a.size()));
        message += a;
        auto *header = reinterpret_cast<nlmsghdr *>(message.data());
        header->nlmsg_len = quint32(message.size());
        header->nlmsg_type = type;
        header->nlmsg_flags = NLM_F_REQUEST;
        header->nlmsg_seq = ++sequence_;
        auto *generic = reinterpret_cast<genlmsghdr *>(message.data() + NLMSG_HDRLEN);
        generic->cmd = command;
        generic->version = 1;
        if (::send(fd_, message.constData(), size_t(message.size()), 0) < 0)
            return {};
        QByteArray reply(65536, '\0');
        const ssize_t n = ::recv(fd_, reply.data(), size_t(reply.size()), 0);
        if (n < qsizetype(NLMSG_HDRLEN + GENL_HDRLEN))
            return {};
        const auto *answer = reinterpret_cast<const nlmsghdr *>(reply.constData());
        if (answer->nlmsg_type == NLMSG_ERROR)
            return {};
        return reply.mid(NLMSG_HDRLEN + GENL_HDRLEN,
                         qsizetype(answer->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN);
    }

    static QByteArray attribute(const QByteArray &attrs, quint16 wanted)
    {
        for (qsizetype at = 0; at + NLA_HDRLEN <= attrs.size();) {
            quint16 length = 0, type = 0;
            std::memcpy(&length, attrs.constData() + at, 2);
            std::memcpy(&type, attrs.constData() + at + 2, 2);
            if (length < NLA_HDRLEN)
                break;
            if ((type & NLA_TYPE_MASK) == wanted)
                return attrs.mid(at + NLA_HDRLEN, length - NLA_HDRLEN);
            at += NLA_ALIGN(length);
        }
        return {};
    }

    int fd_ = -1;
    quint16 family_ = 0;
    quint32 sequence_ = 0;
};

// The longest the window's thread went without reaching a 5 ms timer: the longest time the
// window could not have answered the user.
class StallMeter
{
public:
    StallMeter()
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        longest_ = 0;
        since_.start();
        timer_.start();
    }
    double stop()
    {
        tick();
        timer_.stop();
        return longest_;
    }

private:
    void tick()
    {
        longest_ = std::max(longest_, since_.nsecsElapsed() / 1e6);
        since_.restart();
    }
    QTimer timer_;
    QElapsedTimer since_;
    double longest_ = 0;
};

// Relays requests to the board server and counts what comes back, so a poll's cost on the wire
// is measured where the program receives it: status line, headers and body.
class CountingProxy
{
public:
    explicit CountingProxy(quint16 upstream)
    {
        server_.on("/pager.txt", [this, upstream](ScriptedServer::Connection &c,
                                                  const ScriptedServer::Request &r) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(upstream);
            QByteArray answer;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                const QByteArray request = r.head + "\r\n\r\n";
                ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
                char buffer[65536];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    answer.append(buffer, n);
            }
            ::close(fd);
            {
                std::lock_guard lock(mutex_);
                bytes_ = answer.size();
                status_ = answer.left(answer.indexOf('\r'));
            }
            c.send(answer);
        });
    }
    QByteArray baseUrl() const { return server_.baseUrl(); }
    // The last answer: its size and status line.
    qint64 bytes() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    QByteArray status() const
    {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    ScriptedServer server_;
    mutable std::mutex mutex_;
    qint64 bytes_ = 0;
    QByteArray status_;
};

// A refresh of the program's own tracking, to its end and what the window does with it (part
// of the poll's cost).
double refreshOf(Tracking &tracking)
{
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QObject::connect(&tracking, &Tracking::requestHandled, &loop, &QEventLoop::quit);
    tracking.RefreshMessages();
    loop.exec();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return t.nsecsElapsed() / 1e6;
}

// Lets what is under way finish: a request, and what the window does with its answer.
void drain(Tracking &tracking)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    while (tracking.busy()) {
        QEventLoop loop;
        QObject::connect(&tracking, &Tracking::requestHandled, &loop, &QEventLoop::quit);
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void writeSettings(const QString &dir, const QByteArray &url, int count)
{
    QFile f(dir + "/brevio.cfg");
    if (f.open(QIODevice::WriteOnly))
        f.write("bench\r\n" + url + "\r\n" + QByteArray::number(count) + "\r\n");
}

// The program's main window and refresh, shown, against the real board server.
void pollCost(bool quick)
{
    std::fprintf(stderr, "poll cost\n");
    PhpBoard board(4, 0);
    if (!board.started())
        qFatal("the board server did not start");
    QTemporaryDir work;
    writeSettings(work.path(), board.baseUrl(), 0);
    const QString before = QDir::currentPath();
    QDir::setCurrent(work.path());
    Program program;
    if (!StartUp(program))
        qFatal("start-up failed");
    QDir::setCurrent(before);
    TForm1 &form = *program.Form1;
    Form1Controls(form).Timer1->stop();
    form.resize(800, 600);
    form.show();
    Tracking &tracking = program.tracking;

    auto refresh = [&] { return refreshOf(tracking); };

    const QByteArray url = boardUrl(board.baseUrl());
    const std::vector<int> sizes =
        quick ? std::vector<int>{1000, 100000} : std::vector<int>{1000, 10000, 100000, 1000000};
    int fresh = 0;
    for (const int size : sizes) {
        const int runs = size >= 1000000 ? 5 : 21;
        QByteArray bytes = makeBoard(size);
        board.setBoard(bytes);
        refresh(); // the first load of a board this size is not what is measured
        refresh();
        std::vector<double> floor, unchanged, added;
        // Taken in turns, so a busy moment of the machine weighs on both alike.
        for (int i = 0; i < runs; ++i) {
            floor.push_back(floorMs(url));
            unchanged.push_back(refresh());
        }
        for (int i = 0; i < runs; ++i) {
            bytes.prepend(entry(++fresh));
            board.setBoard(bytes);
            added.push_back(refresh());
        }
        if (tracking.LastLineCount != size + runs)
            qFatal("the view lost count: %d lines counted, %d on the board", tracking.LastLineCount,
                   size + runs);
        // At a cap: each new entry on top pushes the oldest out, the count stays.
        std::vector<double> capped;
        for (int i = 0; i < runs; ++i) {
            bytes.prepend(entry(++fresh));
            bytes.chop(bytes.size() - bytes.lastIndexOf("\r\n", bytes.size() - 3) - 2);
            board.setBoard(bytes);
            capped.push_back(refresh());
        }
        if (tracking.LastLineCount != size + runs)
            qFatal("the view lost count at the cap: %d lines counted, %d on the board",
                   tracking.LastLineCount, size + runs);
        const double f = median(floor);
        const QString n = QLocale::c().toString(size);
        const double u = median(unchanged), a = median(added);
        addRow({"poll, unchanged, " + n + " entries", u, f, "ms", "curl \\| wc -l",
                size == 100000 ? "<= 0.05" : "", size != 100000 || u / f <= 0.05});
        addRow({"poll, 1 new entry, " + n + " entries", a, f, "ms", "curl \\| wc -l",
                size == 100000 ? "<= 2" : "", size != 100000 || a / f <= 2});
        addRow({"  the same at the board's cap (the oldest entry gone)", median(capped), f, "ms",
                "curl \\| wc -l", "", true});
    }
}

// Telling the new lines of a board at its cap: the old board found in the new one, against one
// pass over the new board that only counts its lines.
void capComparison(bool quick)
{
    std::fprintf(stderr, "cap comparison\n");
    const std::vector<int> sizes =
        quick ? std::vector<int>{10000} : std::vector<int>{10000, 100000, 1000000};
    for (const int size : sizes) {
        const BoardText before = *decodeBoard(makeBoard(size));
        QByteArray next = makeBoard(size);
        next.chop(next.size() - next.lastIndexOf("\r\n", next.size() - 3) - 2);
        const BoardText now = *decodeBoard(entry(1) + next);
        std::vector<double> found, counted;
        qsizetype sink = 0;
        for (int i = 0; i < 21; ++i) {
            QElapsedTimer t;
            t.start();
            const auto change = grownOnTop(before, now);
            found.push_back(double(t.nsecsElapsed()) / 1e6);
            if (!change || change->addedLines != 1 || change->droppedLines != 1)
                qFatal("the board at its cap was not found in the next one");
            t.start();
            sink += now.text.count('\n');
            counted.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        if (sink == 0)
            qFatal("no lines counted");
        addRow({"new lines at the cap found, " + QLocale::c().toString(size) + " entries",
                median(found), median(counted), "ms", "counting the new board's lines", "", true});
    }
}

// The program started in a folder of its own against `base`, its timer stopped: the poll
// figures call its refresh themselves.
struct Started
{
    QTemporaryDir work;
    Program program;
};

std::unique_ptr<Started> startProgram(const QByteArray &base)
{
    auto started = std::make_unique<Started>();
    writeSettings(started->work.path(), base, 0);
    const QString before = QDir::currentPath();
    QDir::setCurrent(started->work.path());
    if (!StartUp(started->program))
        qFatal("start-up failed");
    QDir::setCurrent(before);
    Form1Controls(*started->program.Form1).Timer1->stop();
    started->program.Form1->resize(800, 600);
    return started;
}

// Opening the window on a 100 000-entry board, which builds the view's document, against a full
// refresh of such a board with the window open, which replaces the document as every refresh
// did while the board lived only in the view. Each turn a board sharing no line with the last.
void firstShow(bool quick)
{
    std::fprintf(stderr, "first show\n");
    PhpBoard board(4, 0);
    if (!board.started())
        qFatal("the board server did not start");
    const int size = 100000;
    const QByteArray boards[] = {makeBoard(size, 'x'), makeBoard(size, 'z')};
    int turn = 0;
    auto nextBoard = [&] { board.setBoard(boards[turn++ % 2]); };
    auto started = startProgram(board.baseUrl());
    TForm1 &form = *started->program.Form1;
    BoardTextView *memo = Form1Controls(form).Memo1;
    Tracking &tracking = started->program.tracking;
    form.TrayIcon1Click();
    drain(tracking);
    nextBoard();
    refreshOf(tracking);

    StallMeter meter;
    std::vector<double> fullMs, fullStall, hiddenMs, showMs, showStall;
    const int runs = quick ? 3 : 9;
    for (int i = 0; i < runs; ++i) {
        nextBoard();
        meter.start();
        fullMs.push_back(refreshOf(tracking));
        drain(tracking);
        fullStall.push_back(meter.stop());

        form.hide();
        drain(tracking);
        nextBoard();
        hiddenMs.push_back(refreshOf(tracking));
        QElapsedTimer t;
        meter.start();
        t.start();
        form.TrayIcon1Click(); // as the user opens it; its activation polls (a 304)
        // Until the whole board is in the view.
        for (QDeadlineTimer d(60000); memo->lineCount() < size;) {
            if (d.hasExpired())
                qFatal("the view shows %d lines of %d", memo->lineCount(), size);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        drain(tracking);
        showMs.push_back(t.nsecsElapsed() / 1e6);
        showStall.push_back(meter.stop());
        if (memo->lineCount() != size)
            qFatal("the view shows %d lines of %d", memo->lineCount(), size);
    }
    const double stall = median(showStall), baseStall = median(fullStall);
    addRow({"first show, 100,000-entry board, to all of it in the view", median(showMs),
            median(fullMs), "ms", "full refresh of it, window open", "", true});
    addRow({"  longest stall of the window's thread", stall, baseStall, "ms",
            "the same during the full refresh", "<= 1", stall <= baseStall});
    addRow({"  full refresh of it, window hidden", median(hiddenMs), median(fullMs), "ms",
            "full refresh of it, window open", "", true});
    const auto [lo, hi] = std::minmax_element(showStall.begin(), showStall.end());
    const auto [blo, bhi] = std::minmax_element(fullStall.begin(), fullStall.end());
    std::fprintf(stderr, "  stalls: first show %.1f to %.1f ms, full refresh %.1f to %.1f ms\n",
                 *lo, *hi, *blo, *bhi);
}

// What a changed poll of a 10 000-entry board costs on the wire, status line and headers
// included, compressed against plain. The board changes by a post through the program's own
// client, and the bundled board's own server (PHP's, through board/router.php) sends the gzip
// copy each post writes; for the plain figure the copy is removed, as from a server that does
// not compress. An unchanged poll must still be a 304.
void wireBytes(bool quick)
{
    std::fprintf(stderr, "bytes on the wire\n");
    PhpBoard board(4, 0);
    if (!board.started())
        qFatal("the board server did not start");
    CountingProxy proxy(quint16(QUrl(QString::fromLatin1(board.baseUrl())).port()));
    auto started = startProgram(proxy.baseUrl());
    TForm1 &form = *started->program.Form1;
    Tracking &tracking = started->program.tracking;
    form.TrayIcon1Click();
    drain(tracking);

    const int runs = quick ? 2 : 5;
    int posted = 0;
    struct Bytes
    {
        double changed, unchanged;
    };
    auto measure = [&](const QByteArray &start, bool compressed) {
        board.setBoard(start);
        refreshOf(tracking);
        std::vector<double> changed, unchanged;
        for (int i = 0; i < runs; ++i) {
            HttpRequest post;
            post.url = buildPostUrl(board.baseUrl(), timeStamp(QTime(12, 0), TimeFormat()), "bench",
                                    "changed poll " + QByteArray::number(++posted));
            if (!httpGet(post).complete)
                qFatal("a post failed");
            if (!compressed)
                QFile::remove(board.dataDir() + "/pager.txt.gz");
            refreshOf(tracking);
            if (!proxy.status().endsWith(" 200 OK"))
                qFatal("a changed poll got %s", proxy.status().constData());
            changed.push_back(double(proxy.bytes()));
            refreshOf(tracking);
            if (!proxy.status().contains(" 304 "))
                qFatal("an unchanged poll got %s", proxy.status().constData());
            unchanged.push_back(double(proxy.bytes()));
        }
        const int lines = int(start.count('\n')) + runs;
        if (tracking.LastLineCount != lines)
            qFatal("the view counts %d lines of %d", tracking.LastLineCount, lines);
        return Bytes{median(changed), median(unchanged)};
    };
    const QByteArray numbered = makeBoard(10000);
    const Bytes plain = measure(numbered, false), gzip = measure(numbered, true);
    addRow({"bytes on the wire per changed poll, 10,000 entries", gzip.changed, plain.changed, "B",
            "the same, not compressed", "<= 0.25", gzip.changed <= 0.25 * plain.changed});
    const QByteArray text = makeTextBoard(10000);
    if (!text.isEmpty()) {
        const Bytes textPlain = measure(text, false), textGzip = measure(text, true);
        addRow({"  the same, entries of English words", textGzip.changed, textPlain.changed, "B",
                "the same, not compressed", "", true});
    }
    addRow({"  unchanged poll (304)", gzip.unchanged, plain.unchanged, "B",
            "the same, not compressed", "", true});
}

// Starts `binary` in `dir` on the desktop and waits for its tray icon; the time it took, or -1.
double startToTray(const Desktop &desktop, QProcess &process, const QString &binary,
                   const QString &dir, const QByteArray &windowClass, const QStringList &args = {})
{
    process.setProcessEnvironment(desktop.env());
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    process.start(binary, args);
    if (!process.waitForStarted(5000))
        return -1;
    for (QDeadlineTimer d(20000); !d.hasExpired(); QThread::usleep(500))
        if (!desktop.trayIcon(windowClass).isEmpty())
            return t.nsecsElapsed() / 1e6;
    return -1;
}

void stop(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

void waitFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Starts the program once for each holder (its board, its folder, its process), all together,
// and waits until each has polled its board.
template <typename Holder>
void startAndAwaitPolls(const Desktop &desktop, const QString &brevio,
                        std::vector<std::unique_ptr<Holder>> &holders)
{
    std::vector<qsizetype> before;
    for (auto &h : holders) {
        before.push_back(h->board->log().count("GET /pager.txt"));
        h->process.setProcessEnvironment(desktop.env());
        h->process.setWorkingDirectory(h->dir.path());
        h->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        h->process.start(brevio, QStringList());
        if (!h->process.waitForStarted(5000))
            qFatal("brevio did not start");
    }
    for (QDeadlineTimer d(60000);; waitFor(200)) {
        bool all = true;
        for (size_t i = 0; i < holders.size(); ++i)
            all = all && holders[i]->board->log().count("GET /pager.txt") > before[i];
        if (all)
            break;
        if (d.hasExpired())
            qFatal("a program did not poll within a minute");
    }
}

// Start-up to the tray icon and resident memory at rest, against the bare tray programs; each
// figure a median of runs that take turns. Returns the bare tray program's resident memory.
double trayFigures(const Desktop &desktop, PhpBoard &board, const QString &dir,
                   const QString &brevio, const QString &minimal, const QString &curl, bool quick)
{
    const QStringList withLineEdit{"--line-edit"};
    const QStringList withGet{QString::fromLatin1(boardUrl(board.baseUrl()))};
    std::vector<double> ours, theirs, edit, fetching;
    const int runs = quick ? 3 : 9;
    for (int i = 0; i < runs; ++i) {
        QProcess a, b, c, d;
        theirs.push_back(startToTray(desktop, b, minimal, dir, "minimaltray"));
        stop(b);
        edit.push_back(startToTray(desktop, c, minimal, dir, "minimaltray", withLineEdit));
        stop(c);
        fetching.push_back(startToTray(desktop, d, curl, dir, "curltray", withGet));
        stop(d);
        ours.push_back(startToTray(desktop, a, brevio, dir, "brevio"));
        stop(a);
    }
    const double m = median(theirs), o = median(ours), e = median(edit), f = median(fetching);
    addRow({"start-up to tray icon", o, m, "ms", "minimal tray program", "<= 1.2", o / m <= 1.2});
    addRow({"  the same", o, e, "ms", "minimal tray program with a line edit", "", true});
    // It links libcurl, which the dynamic loader maps with its libraries before main().
    addRow({"  the same", o, f, "ms", "minimal tray program with one libcurl GET", "", true});

    // Resident memory once the first GET has come and gone (Brevio's first poll comes with
    // its timer, 30 s after the start): the state the program idles in.
    auto settledRss = [&](const QString &binary, const QByteArray &cls, bool gets,
                          const QStringList &args = {}) {
        QProcess p;
        const qsizetype before = board.log().count("GET /pager.txt");
        if (startToTray(desktop, p, binary, dir, cls, args) < 0)
            qFatal("no tray icon from %s", qPrintable(binary));
        for (QDeadlineTimer d(45000); gets && !d.hasExpired(); waitFor(200))
            if (board.log().count("GET /pager.txt") > before)
                break;
        waitFor(3000);
        const double rss = rssKiB(p.processId()) / 1024;
        stop(p);
        return rss;
    };
    std::vector<double> bare, lineEdit, withCurl, idle;
    for (int i = 0; i < (quick ? 2 : 5); ++i) {
        bare.push_back(settledRss(minimal, "minimaltray", false));
        lineEdit.push_back(settledRss(minimal, "minimaltray", false, withLineEdit));
        withCurl.push_back(settledRss(curl, "curltray", true, withGet));
        idle.push_back(settledRss(brevio, "brevio", true));
    }
    const double baseRss = median(bare), editRss = median(lineEdit), curlRss = median(withCurl),
                 idleRss = median(idle);
    addRow({"memory, idle in the tray after its first poll", idleRss, curlRss, "MiB",
            "minimal tray program with one libcurl GET", "<= 1.05", idleRss / curlRss <= 1.05});
    addRow({"  the same", idleRss, baseRss, "MiB", "minimal tray program", "", true});
    addRow({"  the same", idleRss, editRss, "MiB", "minimal tray program with a line edit", "",
            true});
    return baseRss;
}

void desktopFigures(const QString &brevio, const QString &minimal, const QString &curl,
                    bool quick, bool trayOnly)
{
    std::fprintf(stderr, "start-up and memory\n");
    Desktop desktop(true);
    if (!desktop.ready())
        qFatal("no X display with a tray");
    PhpBoard board(2, 0);
    if (!board.started())
        qFatal("the board server did not start");
    board.setBoard(makeBoard(1));
    QTemporaryDir work;
    writeSettings(work.path(), board.baseUrl(), 1);
    const double baseRss = trayFigures(desktop, board, work.path(), brevio, minimal, curl, quick);
    if (trayOnly)
        return;

    // What the board costs in memory as the program runs: one program idles beside others
    // that hold 10 000 and 100 000 entries, each with its own board server and folder, all
    // started together, so each run's growth is taken against an idle program of the same
    // moment. Each window is then opened as a second start opens it (which reaches the right
    // copy where a tray click could not tell them apart) and closed again with its close box.
    // In the first run the 100 000-entry program and a bare tray program idle for minutes
    // first: the CPU figure, the board unchanged, one poll every 30 s.
    ProcessCpu cpu;
    const int idleSeconds = quick ? 60 : 300;
    const int memoryRuns = quick ? 1 : 3;
    const std::vector<int> sizes{10000, 100000};
    struct Holder
    {
        int size;
        std::unique_ptr<PhpBoard> board;
        QTemporaryDir dir;
        QProcess process;
        std::vector<double> hidden, opened, resized, closed;
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (const int size : std::vector<int>{1, 10000, 100000}) {
        auto h = std::make_unique<Holder>();
        h->size = size;
        h->board = std::make_unique<PhpBoard>(2, 0);
        if (!h->board->started())
            qFatal("the board server did not start");
        h->board->setBoard(makeBoard(size));
        writeSettings(h->dir.path(), h->board->baseUrl(), size);
        holders.push_back(std::move(h));
    }
    const double boardMiB[] = {0, makeBoard(10000).size() / 1048576.0,
                               makeBoard(100000).size() / 1048576.0};
    std::vector<double> idleRss, loadedRss;
    double cpuOurs = 0, cpuBare = 0;
    qsizetype polls = 0;
    for (int run = 0; run < memoryRuns; ++run) {
        QProcess bare;
        const bool measureCpu = run == 0;
        if (measureCpu && startToTray(desktop, bare, minimal, work.path(), "minimaltray") < 0)
            qFatal("no tray icon from the minimal tray program");
        startAndAwaitPolls(desktop, brevio, holders);
        waitFor(3000);
        const double idleNow = rssKiB(holders[0]->process.processId()) / 1024;
        idleRss.push_back(idleNow);
        for (size_t i = 1; i < holders.size(); ++i) {
            const double rss = rssKiB(holders[i]->process.processId()) / 1024;
            holders[i]->hidden.push_back(rss - idleNow);
            if (holders[i]->size == 100000)
                loadedRss.push_back(rss);
        }
        if (measureCpu) {
            Holder &big = *holders.back();
            const qsizetype pollsBefore = big.board->log().count("GET /pager.txt");
            const double ours0 = cpu.seconds(big.process.processId());
            const double bare0 = cpu.seconds(bare.processId());
            waitFor(idleSeconds * 1000);
            cpuOurs = cpu.seconds(big.process.processId()) - ours0;
            cpuBare = cpu.seconds(bare.processId()) - bare0;
            polls = big.board->log().count("GET /pager.txt") - pollsBefore;
            if (!big.board->log().contains(" 304"))
                qFatal("the unchanged board was fetched whole again");
        }
        for (size_t i = 1; i < holders.size(); ++i) {
            Holder &h = *holders[i];
            QProcess second;
            second.setProcessEnvironment(desktop.env());
            second.setWorkingDirectory(h.dir.path());
            second.start(brevio, QStringList());
            second.waitForFinished(10000);
            QString window;
            for (QDeadlineTimer d(10000); window.isEmpty() && !d.hasExpired(); waitFor(100))
                window = desktop.visibleWindow(QStringLiteral(" Brevio by Tamrik"));
            if (window.isEmpty())
                qFatal("the main window did not open");
            waitFor(3000);
            h.opened.push_back(rssKiB(h.process.processId()) / 1024 - idleNow);
            // A new width lays every line out again, and Qt's view then keeps a layout for each.
            desktop.xdotool({"windowsize", window, "700", "400"});
            waitFor(3000);
            h.resized.push_back(rssKiB(h.process.processId()) / 1024 - idleNow);
            desktop.closeBox(window);
            waitFor(3000);
            h.closed.push_back(rssKiB(h.process.processId()) / 1024 - idleNow);
        }
        for (auto &h : holders)
            stop(h->process);
        stop(bare);
    }
    const double full = median(loadedRss);
    const double bigMiB = boardMiB[2];
    addRow({"memory, 100,000-entry board loaded", full, baseRss, "MiB", "minimal tray program",
            QStringLiteral("<= 1.2 + 4 x board (%1)").arg(1.2 + 4 * bigMiB / baseRss, 0, 'f', 2),
            full <= 1.2 * baseRss + 4 * bigMiB});
    for (size_t i = 1; i < holders.size(); ++i) {
        const Holder &h = *holders[i];
        const QString n = QLocale(QLocale::English).toString(h.size);
        const double growth = median(h.hidden);
        addRow({"memory growth, " + n + "-entry board, window hidden", growth, boardMiB[i], "MiB",
                "board size", "<= 1.5", growth / boardMiB[i] <= 1.5});
        addRow({"  the same with the main window open", median(h.opened), boardMiB[i], "MiB",
                "board size", "", true});
        addRow({"  the same after resizing the open window", median(h.resized), boardMiB[i], "MiB",
                "board size", "", true});
        addRow({"  the same after closing the window", median(h.closed), boardMiB[i], "MiB",
                "board size", "", true});
    }
    if (memoryRuns > 1) {
        const auto [lo, hi] = std::minmax_element(idleRss.begin(), idleRss.end());
        std::fprintf(stderr, "  idle program of the memory runs: %.2f to %.2f MiB\n", *lo, *hi);
    }

    const double hour = 3600.0 / idleSeconds;
    addRow({"CPU per hour idle in the tray, 100,000-entry board unchanged", cpuOurs * hour,
            cpuBare * hour, "s", "minimal tray program, idle", "<= 2", cpuOurs <= 2 * cpuBare});
    addRow({"  per unchanged poll", polls > 0 ? cpuOurs * 1000 / double(polls) : 0, 30000.0, "ms",
            "poll interval", "", true});
    std::fprintf(stderr,
                 "  CPU over %d s: %.6f s ours (%lld polls), %.6f s the bare program (%s)\n",
                 idleSeconds, cpuOurs, qlonglong(polls), cpuBare,
                 cpu.precise() ? "taskstats" : "/proc ticks");
}

// What the board view costs shown: the real program under Xvfb with a tray holding a 10 MB
// and a 50 MB board, beside one holding a one-line board that goes through the same steps at
// the same moment (its fonts, its window), each window opened as a second start opens it and
// then resized ten times. Then, in this process, the time from showing the window to its
// first paint with the 50 MB board against the same with a one-line board.
void boardViewFigures(const QString &brevio, bool quick)
{
    std::fprintf(stderr, "board view\n");
    Desktop desktop(true);
    if (!desktop.ready())
        qFatal("no X display with a tray");
    constexpr int Resizes = 10;
    struct Holder
    {
        int entries;
        std::unique_ptr<PhpBoard> board;
        QTemporaryDir dir;
        QProcess process;
        double bytes = 0;
        std::vector<double> hidden, opened;
        std::vector<std::vector<double>> resized;
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (const int mb : {0, 10, 50}) {
        auto h = std::make_unique<Holder>();
        h->entries = mb == 0 ? 1 : mb * 1048576 / 60;
        h->board = std::make_unique<PhpBoard>(2, 0);
        if (!h->board->started())
            qFatal("the board server did not start");
        const QByteArray text = makeBoard(h->entries);
        h->bytes = double(text.size());
        h->board->setBoard(text);
        writeSettings(h->dir.path(), h->board->baseUrl(), h->entries);
        holders.push_back(std::move(h));
    }
    auto rss = [](Holder &h) { return rssKiB(h.process.processId()) * 1024.0; };
    const int runs = quick ? 1 : 3;
    for (int run = 0; run < runs; ++run) {
        startAndAwaitPolls(desktop, brevio, holders);
        waitFor(3000);
        std::vector<double> hidden;
        for (auto &h : holders)
            hidden.push_back(rss(*h));
        std::vector<QString> windows;
        for (auto &h : holders) {
            QProcess second;
            second.setProcessEnvironment(desktop.env());
            second.setWorkingDirectory(h->dir.path());
            second.start(brevio, QStringList());
            second.waitForFinished(10000);
            QString window;
            for (QDeadlineTimer d(10000); window.isEmpty() && !d.hasExpired(); waitFor(100)) {
                for (const QString &w :
                     desktop.windows({"--onlyvisible", "--name", "^ Brevio by Tamrik$"}))
                    if (std::find(windows.begin(), windows.end(), w) == windows.end())
                        window = w;
            }
            if (window.isEmpty())
                qFatal("the main window did not open");
            windows.push_back(window);
        }
        waitFor(3000);
        std::vector<double> opened;
        for (auto &h : holders)
            opened.push_back(rss(*h));
        std::vector<std::vector<double>> resized(holders.size());
        for (int r = 0; r < Resizes; ++r) {
            // Widths that differ each time, so every line on screen is laid out again.
            const QString width = QString::number(600 + 37 * r);
            const QString height = QString::number(r % 2 ? 420 : 360);
            for (const QString &w : windows)
                desktop.xdotool({"windowsize", w, width, height});
            waitFor(1500);
            for (size_t i = 0; i < holders.size(); ++i)
                resized[i].push_back(rss(*holders[i]));
        }
        for (size_t i = 1; i < holders.size(); ++i) {
            Holder &h = *holders[i];
            h.hidden.push_back((hidden[i] - hidden[0]) / h.bytes);
            h.opened.push_back((opened[i] - opened[0]) / h.bytes);
            std::vector<double> perByte;
            for (int r = 0; r < Resizes; ++r)
                perByte.push_back((resized[i][r] - resized[0][r]) / h.bytes);
            h.resized.push_back(perByte);
        }
        for (auto &h : holders)
            stop(h->process);
    }
    for (size_t i = 1; i < holders.size(); ++i) {
        Holder &h = *holders[i];
        const QString mb = QString::number(qRound(h.bytes / 1048576)) + " MB board";
        const double opened = median(h.opened);
        std::vector<double> last, step;
        for (const std::vector<double> &run : h.resized) {
            last.push_back(run.back());
            double most = 0;
            for (int r = 1; r < Resizes; ++r)
                most = std::max(most, run[r] - run[r - 1]);
            step.push_back(most);
        }
        const double resized = median(last), grew = median(step);
        addRow({"memory per byte of board, " + mb + ", window hidden", median(h.hidden), 1,
                "B/B", "board size", "", true});
        addRow({"  window shown", opened, 1, "B/B", "board size", "<= 1.2", opened <= 1.2});
        addRow({"  after ten resizes", resized, 1, "B/B", "board size", "<= 1.2",
                resized <= 1.2});
        addRow({"  most growth over one of them", grew, 1, "B/B", "board size", "<= 0.01",
                grew <= 0.01});
        for (const std::vector<double> &run : h.resized) {
            QStringList each;
            for (const double v : run)
                each << QString::number(v, 'f', 3);
            std::fprintf(stderr, "  %s, per byte after each resize: %s\n", qPrintable(mb),
                         qPrintable(each.join(' ')));
        }
    }
}

// From the window's show to its first paint with a 50 MB board, against a one-line board, in
// this process.
void firstPaint(bool quick)
{
    std::fprintf(stderr, "first paint\n");
    PhpBoard board(4, 0);
    if (!board.started())
        qFatal("the board server did not start");
    const QByteArray small = makeBoard(1), large = makeBoard(50 * 1048576 / 60);
    auto started = startProgram(board.baseUrl());
    TForm1 &form = *started->program.Form1;
    QWidget *port = Form1Controls(form).Memo1->viewport();
    Tracking &tracking = started->program.tracking;
    struct PaintSeen : QObject
    {
        bool painted = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            painted = painted || event->type() == QEvent::Paint;
            return false;
        }
    } seen;
    port->installEventFilter(&seen);
    std::vector<double> smallMs, largeMs;
    for (int i = 0; i < (quick ? 3 : 9); ++i) {
        for (const bool big : {false, true}) {
            // Without a tray here the window was shown at start: each turn opens it anew.
            form.hide();
            drain(tracking);
            board.setBoard(big ? large : small);
            refreshOf(tracking);
            drain(tracking);
            QElapsedTimer t;
            t.start();
            seen.painted = false;
            form.TrayIcon1Click();
            for (QDeadlineTimer d(60000); !seen.painted;) {
                if (d.hasExpired())
                    qFatal("the board view was not painted");
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
            (big ? largeMs : smallMs).push_back(t.nsecsElapsed() / 1e6);
            drain(tracking);
        }
    }
    const double ms = median(largeMs), baseMs = median(smallMs);
    addRow({"show to first paint, 50 MB board", ms, baseMs, "ms", "the same, one-line board",
            "<= 2", ms <= 2 * baseMs});
}

// Posts through the program's own URL builder and client, against fetching the same board.
void boardServer(bool quick)
{
    std::fprintf(stderr, "board server\n");
    PhpBoard board(4, 0);
    if (!board.started())
        qFatal("the board server did not start");
    const QTime when(12, 0, 0);
    for (const int size : {1000, 100000}) {
        board.setBoard(makeBoard(size));
        const int runs = quick ? 20 : 200;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < runs; ++i) {
            HttpRequest r;
            r.url = buildPostUrl(board.baseUrl(), timeStamp(when, TimeFormat()), "bench",
                                 "post number " + QByteArray::number(i));
            if (!httpGet(r).complete)
                qFatal("a post failed");
        }
        const double posts = runs / (t.nsecsElapsed() / 1e9);
        t.restart();
        for (int i = 0; i < runs; ++i) {
            HttpRequest r;
            r.url = boardUrl(board.baseUrl());
            if (!httpGet(r).complete)
                qFatal("a fetch failed");
        }
        const double gets = runs / (t.nsecsElapsed() / 1e9);
        if (!board.board().startsWith("(12:00:00) bench: post number " +
                                      QByteArray::number(runs - 1) + "\r\n"))
            qFatal("the last post is not on top of the board");
        addRow({"board server, posts/s, " + QLocale::c().toString(size) + " entries", posts, gets,
                "1/s", "GET pager.txt/s", "", true});
    }
}

void printTable()
{
    std::printf("| figure | value | baseline | ratio | target | |\n");
    std::printf("|---|---:|---:|---:|---|---|\n");
    for (const Row &r : rows) {
        const QString mark = r.target.isEmpty() ? QString() : r.met ? "met" : "NOT MET";
        std::printf("| %s | %.2f %s | %.2f %s (%s) | %.3f | %s | %s |\n", qPrintable(r.what),
                    r.value, qPrintable(r.unit), r.baseline, qPrintable(r.unit),
                    qPrintable(r.baselineName), r.value / r.baseline, qPrintable(r.target),
                    qPrintable(mark));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: brevio_bench BREVIO_BINARY MINIMALTRAY_BINARY "
                             "CURLTRAY_BINARY [--quick] [--tray] [--board-view]\n");
        return 2;
    }
    const QList<QByteArray> flags(argv + 4, argv + argc);
    const bool quick = flags.contains("--quick");
    // Only start-up and memory at rest, the figures a change to what is built at start moves.
    const bool trayOnly = flags.contains("--tray");
    // Only the board view's: its memory shown and resized, and its first paint.
    const bool boardViewOnly = flags.contains("--board-view");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    auto binary = [&](int i) { return QFileInfo(QString::fromLocal8Bit(argv[i])).absoluteFilePath(); };
    if (boardViewOnly) {
        firstPaint(quick);
        boardViewFigures(binary(1), quick);
        printTable();
        return 0;
    }
    if (!trayOnly) {
        pollCost(quick);
        capComparison(quick);
        firstShow(quick);
        wireBytes(quick);
    }
    desktopFigures(binary(1), binary(2), binary(3), quick, trayOnly);
    if (!trayOnly) {
        boardViewFigures(binary(1), quick);
        firstPaint(quick);
        boardServer(quick);
    }
    printTable();
    return 0;
}
